// gobpeer: the test peer of the typed-record stream encoding, built from Go's own encoder and
// decoder. It knows the records of the SQL relay and of the throughput test, and one sample
// stream for each kind; the C++ tests hold the same samples.
//
//	gobpeer sample KIND   writes the sample stream of KIND to standard output
//	gobpeer check KIND    reads a stream of KIND from standard input and compares it, value
//	                      for value and field for field, with the sample; prints "ok" or the
//	                      first difference and exits 1
//	gobpeer serve NET MAGIC   a throughput-test server on 127.0.0.1 (NET tcp or udp): prints
//	                      "port N", takes one client's options and prints them field by
//	                      field, acknowledges with MAGIC (TCP), streams both ways for 3 s
//	gobpeer client NET ADDR   a throughput-test client: sends the options of the sample below,
//	                      checks the ack's magic (TCP), streams both ways for 3 s and prints
//	                      "ok" with what it read
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"net"
	"os"
	"reflect"
	"time"
)

type Addr struct{ Address, Netmask string }
type ASNStat struct {
	Asn     uint32
	Packets uint64
}
type Interface struct {
	Addr
	AliasAddr        []Addr
	DeviceId         uint32
	SNMPId           uint32
	TopASN           []ASNStat
	ConnectivityType uint32
	NetworkBoundary  uint32
	SiteId           uint32
	VrfId            uint64
	VrfRT            string
	VrfExtRT         uint64
}
type NetworkRule struct {
	UsePrivateSubnets bool
	UsePrivateAsns    bool
	InternalIps       string
	InternalAsns      string
	AWSSubnets        []string
	GCESubnets        []string
	AzureSubnets      []string
	IBMSubnets        []string
}
type ExtensibleColumn struct {
	Label, ColumnName, IpfixType string
	Enterprise                   uint32
	Field                        uint16
	Metadata                     string
}
type ApplicationIdent struct {
	Protocol, Port, ASN uint32
	Addr, Value         string
}
type GroupLeaders struct {
	ChangeoverTime    time.Time
	CompanyId         uint32
	CurrentLeaderId   uint32
	CurrentLeaderName string
	NextLeaderId      uint32
	NextLeaderName    string
}
type SynthInfo struct {
	TaskId, AgentId                             uint64
	AgentName, TaskType, TaskStatus, Config, IP string
	TestId                                      uint64
	FlowFirstSeen                               *time.Time
}
type SynthInfoMap map[uint64]map[uint64]SynthInfo
type PhysicalInterfaceVlan struct{ PhysicalSnmpId, VlanId uint32 }
type VlanMap map[PhysicalInterfaceVlan]uint32

type RemoteRequest struct {
	MethodName    string
	CompanyID     int64
	DeviceID      int64
	Request       interface{}
	AuthCompanyID int64
	AuthDeviceID  int64
	AuthToken     string
}
type RemoteError struct{ Error string }
type RemoteSQLResponse struct {
	Response interface{}
	Error    *RemoteError
}
type GetFlxServerInfoRequest struct {
	Protocol string
	Shard    uint32
}
type GetFlxServerInfoResponse struct{ FLXServers []string }
type GetSampleRateFromDataStoreResponse struct{ SampleRate uint32 }
type GetCustomColumnsForCompanyResponse struct{ CustomColummns map[string]uint32 }
type GetAPICredentialsResponse struct{ UserEmail, APIToken string }
type GetInterfacesResponse struct{ Ifcs []Interface }
type GetNetworkRulesResponse struct{ Rules []NetworkRule }
type GetExtensibleColumnsForDeviceResponse struct{ Cols []ExtensibleColumn }
type GetCustomApplicationsResponse struct{ Aps []ApplicationIdent }
type GetLeaderInfoResponse struct{ GroupLeaders }
type GetSynthAgentInfoResponse struct{ AgentInfo SynthInfoMap }
type GetVlanMapResponse struct{ VlanMap }

type options struct {
	ReportInterval time.Duration
	ReadSize       int
	WriteSize      int
	PassiveServer  bool
	MaxSpeed       float64
	Table          map[string]string
}
type ack struct {
	Magic string
	Table map[string]string
}

func register() {
	gob.RegisterName("datastore.GetFlxServerInfoRequest", GetFlxServerInfoRequest{})
	gob.RegisterName("datastore.GetFlxServerInfoResponse", GetFlxServerInfoResponse{})
	gob.RegisterName("*datastore.RemoteError", &RemoteError{})
	gob.RegisterName("datastore.GetSampleRateFromDataStoreResponse", GetSampleRateFromDataStoreResponse{})
	gob.RegisterName("datastore.GetAPICredentialsResponse", GetAPICredentialsResponse{})
	gob.RegisterName("datastore.GetInterfacesResponse", GetInterfacesResponse{})
	gob.RegisterName("datastore.GetNetworkRulesResponse", GetNetworkRulesResponse{})
	gob.RegisterName("datastore.GetCustomColumnsForCompanyResponse", GetCustomColumnsForCompanyResponse{})
	gob.RegisterName("datastore.GetExtensibleColumnsForDeviceResponse", GetExtensibleColumnsForDeviceResponse{})
	gob.RegisterName("datastore.GetCustomApplicationsResponse", GetCustomApplicationsResponse{})
	gob.RegisterName("datastore.GetLeaderInfoResponse", GetLeaderInfoResponse{})
	gob.RegisterName("datastore.GetSynthAgentInfoResponse", GetSynthAgentInfoResponse{})
	gob.RegisterName("datastore.SynthInfo", SynthInfo{})
	gob.RegisterName("datastore.GetVlanMapResponse", GetVlanMapResponse{})
}

func when(sec int64, nsec int64) *time.Time {
	t := time.Unix(sec, nsec).UTC()
	return &t
}

// The sample streams; the C++ tests build the same values.
func samples(kind string) []interface{} {
	switch kind {
	case "options":
		return []interface{}{
			&options{ReportInterval: time.Second, ReadSize: 50000, WriteSize: 50000},
			&options{ReportInterval: 250 * time.Millisecond, ReadSize: -1, WriteSize: 1 << 40,
				PassiveServer: true, MaxSpeed: 1.5e6, Table: map[string]string{"k": "v", "": "empty"}},
		}
	case "ack":
		return []interface{}{&ack{Magic: "goben-ack"}, &ack{Magic: "GOBEN-ACK", Table: map[string]string{"a": "b"}}}
	case "request":
		return []interface{}{
			&RemoteRequest{MethodName: "GetFlxServerInfo", CompanyID: 1013, DeviceID: 42,
				Request:       GetFlxServerInfoRequest{Protocol: "https", Shard: 2},
				AuthCompanyID: 1013, AuthDeviceID: 42, AuthToken: "s3cr3t"},
			&RemoteRequest{MethodName: "GetLeaderInfo", CompanyID: 1013, DeviceID: 42, Request: "router-1"},
			&RemoteRequest{MethodName: "UpdateSynthTaskFlowTime", Request: SynthInfo{TaskId: 7, AgentId: 1 << 40,
				AgentName: "agent", TaskType: "ping", TaskStatus: "A", Config: `{"x":1}`, IP: "10.0.0.1",
				TestId: 99, FlowFirstSeen: when(1700000000, 123456789)}},
			&RemoteRequest{MethodName: "GetInterfaces", CompanyID: -1},
			&RemoteRequest{},
		}
	case "response":
		return []interface{}{
			&RemoteSQLResponse{Response: GetInterfacesResponse{Ifcs: []Interface{
				{Addr: Addr{"10.1.1.1", "255.255.255.0"}, AliasAddr: []Addr{{"10.2.2.2", "255.255.0.0"}, {}},
					DeviceId: 42, SNMPId: 7, TopASN: []ASNStat{{Asn: 65000, Packets: 1 << 50}, {}},
					ConnectivityType: 75, NetworkBoundary: 20, SiteId: 3, VrfId: 1<<64 - 1, VrfRT: "65000:1"},
				{DeviceId: 43},
			}}},
			&RemoteSQLResponse{Response: GetLeaderInfoResponse{GroupLeaders{
				ChangeoverTime: *when(1700000000, 5), CompanyId: 1013, CurrentLeaderId: 42,
				CurrentLeaderName: "router-1", NextLeaderId: 43, NextLeaderName: "router-2"}},
				Error: &RemoteError{Error: "Error running GetLeaderInfo query: boom"}},
			&RemoteSQLResponse{Response: GetVlanMapResponse{VlanMap{{1, 100}: 1001, {2, 0}: 0}}},
			&RemoteSQLResponse{Response: GetSynthAgentInfoResponse{SynthInfoMap{
				5: {7: {TaskId: 7, AgentId: 5, AgentName: "a"}, 8: {TaskId: 8, AgentId: 5}}, 6: {}}}},
			&RemoteSQLResponse{Response: GetCustomColumnsForCompanyResponse{map[string]uint32{"mv_aws_x": 1, "c": 1 << 31}}},
			&RemoteSQLResponse{Response: GetNetworkRulesResponse{[]NetworkRule{{UsePrivateSubnets: true,
				InternalIps: "10.0.0.0/8, 192.168.0.0/16", AWSSubnets: []string{"1.0.0.0/8"}, IBMSubnets: []string{"", "x"}}}}},
			&RemoteSQLResponse{Response: GetExtensibleColumnsForDeviceResponse{[]ExtensibleColumn{{Label: "L",
				ColumnName: "c_x", IpfixType: "unsigned32", Enterprise: 9, Field: 65535, Metadata: "m"}}}},
			&RemoteSQLResponse{Response: GetCustomApplicationsResponse{[]ApplicationIdent{{Protocol: 6, Port: 443,
				ASN: 0, Addr: "10.0.0.0/8", Value: "web"}, {}}}},
			&RemoteSQLResponse{Response: GetAPICredentialsResponse{UserEmail: "u@example.com", APIToken: "tok"}},
			&RemoteSQLResponse{Response: GetSampleRateFromDataStoreResponse{SampleRate: 4294967295}},
			&RemoteSQLResponse{Response: GetFlxServerInfoResponse{[]string{"http://a:1", "http://b:2"}}},
			&RemoteSQLResponse{Error: &RemoteError{}},
			&RemoteSQLResponse{},
		}
	}
	return nil
}

func fresh(v interface{}) interface{} {
	return reflect.New(reflect.TypeOf(v).Elem()).Interface()
}

const streamFor = 3 * time.Second

func printOptions(o *options) {
	fmt.Printf("options ReportInterval=%d ReadSize=%d WriteSize=%d PassiveServer=%v MaxSpeed=%v Table=%v\n",
		int64(o.ReportInterval), o.ReadSize, o.WriteSize, o.PassiveServer, o.MaxSpeed, o.Table)
}

func fail(format string, a ...interface{}) {
	fmt.Printf(format+"\n", a...)
	os.Exit(1)
}

// Reads and writes on c until the deadline; returns the bytes read and the sizes of the reads.
func stream(c net.Conn, writeSize int, passive bool) (int, map[int]bool) {
	c.SetDeadline(time.Now().Add(streamFor))
	if !passive && writeSize > 0 {
		go func() {
			buf := make([]byte, writeSize)
			for {
				if _, err := c.Write(buf); err != nil {
					return
				}
				time.Sleep(time.Millisecond)
			}
		}()
	}
	total, sizes := 0, map[int]bool{}
	buf := make([]byte, 65536)
	for {
		n, err := c.Read(buf)
		if err != nil {
			return total, sizes
		}
		total += n
		sizes[n] = true
	}
}

func serve(network, magic string) {
	if network == "udp" {
		pc, err := net.ListenPacket("udp", "127.0.0.1:0")
		if err != nil {
			fail("listen: %v", err)
		}
		fmt.Printf("port %d\n", pc.LocalAddr().(*net.UDPAddr).Port)
		buf := make([]byte, 65536)
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			fail("read: %v", err)
		}
		var o options
		if err := gob.NewDecoder(bytes.NewReader(buf[:n])).Decode(&o); err != nil {
			fail("options: %v", err)
		}
		printOptions(&o)
		deadline := time.Now().Add(streamFor)
		go func() {
			out := make([]byte, o.WriteSize)
			for time.Now().Before(deadline) {
				pc.WriteTo(out, from)
				time.Sleep(time.Millisecond)
			}
		}()
		pc.SetDeadline(deadline)
		total := 0
		for {
			n, _, err := pc.ReadFrom(buf)
			if err != nil {
				break
			}
			total += n
		}
		fmt.Printf("read %d\n", total)
		return
	}
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	c, err := l.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	var o options
	if err := gob.NewDecoder(c).Decode(&o); err != nil {
		fail("options: %v", err)
	}
	printOptions(&o)
	if err := gob.NewEncoder(c).Encode(&ack{Magic: magic}); err != nil {
		fail("ack: %v", err)
	}
	total, _ := stream(c, o.WriteSize, o.PassiveServer)
	fmt.Printf("read %d\n", total)
}

func client(network, addr string) {
	c, err := net.Dial(network, addr)
	if err != nil {
		fail("dial: %v", err)
	}
	o := &options{ReportInterval: 500 * time.Millisecond, ReadSize: 4000, WriteSize: 3000,
		MaxSpeed: 123456.5, Table: map[string]string{"k": "v"}}
	if network == "udp" {
		var b bytes.Buffer
		if err := gob.NewEncoder(&b).Encode(o); err != nil {
			fail("options: %v", err)
		}
		if _, err := c.Write(b.Bytes()); err != nil {
			fail("options: %v", err)
		}
	} else {
		if err := gob.NewEncoder(c).Encode(o); err != nil {
			fail("options: %v", err)
		}
		var a ack
		c.SetDeadline(time.Now().Add(5 * time.Second))
		if err := gob.NewDecoder(c).Decode(&a); err != nil {
			fail("ack: %v", err)
		}
		if a.Magic != "goben-ack" {
			fail("bad magic %q", a.Magic)
		}
	}
	total, sizes := stream(c, o.WriteSize, false)
	if total == 0 {
		fail("read nothing")
	}
	fmt.Printf("ok read %d sizes %v\n", total, sizes)
}

func main() {
	register()
	if len(os.Args) == 4 && os.Args[1] == "serve" {
		serve(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) == 4 && os.Args[1] == "client" {
		client(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: gobpeer sample|check KIND")
		os.Exit(2)
	}
	want := samples(os.Args[2])
	if want == nil {
		fmt.Fprintln(os.Stderr, "unknown kind", os.Args[2])
		os.Exit(2)
	}
	switch os.Args[1] {
	case "sample":
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		for _, v := range want {
			if err := enc.Encode(v); err != nil {
				fmt.Fprintln(os.Stderr, "encode:", err)
				os.Exit(1)
			}
		}
		os.Stdout.Write(b.Bytes())
	case "check":
		in, _ := io.ReadAll(os.Stdin)
		dec := gob.NewDecoder(bytes.NewReader(in))
		for i, w := range want {
			got := fresh(w)
			if err := dec.Decode(got); err != nil {
				fmt.Printf("value %d: decode: %v\n", i, err)
				os.Exit(1)
			}
			if !reflect.DeepEqual(got, w) {
				fmt.Printf("value %d differs:\n got %#v\nwant %#v\n", i, got, w)
				os.Exit(1)
			}
		}
		var extra interface{}
		if err := dec.Decode(&extra); err != io.EOF {
			fmt.Printf("trailing data after %d values: %v\n", len(want), err)
			os.Exit(1)
		}
		fmt.Println("ok")
	default:
		os.Exit(2)
	}
}
