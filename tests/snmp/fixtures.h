// The tables the snmpd fixture serves in the SNMP tests, as pass_agent lines.
#pragma once

#include <string>

namespace flx::snmptest {

inline constexpr const char* QFX_DESCR =
    "Juniper Networks, Inc. qfx5100-48s-6q Ethernet Switch, kernel JUNOS 18.4R2";

// Seven interfaces of a Juniper switch with addresses (a second IPv4 one and an IPv6 one on 1,
// one whose ifIndex is unknown), two VRFs, an interface stack and two LLDP neighbours.
inline std::string InterfaceFixture() {
  std::string longDescr(200, 'd');
  return std::string(R"(
.1.3.6.1.2.1.2.2.1.2.1 string xe-0/0/1
.1.3.6.1.2.1.2.2.1.2.2 string xe-0/0/1.100
.1.3.6.1.2.1.2.2.1.2.3 string xe-0/0/2
.1.3.6.1.2.1.2.2.1.2.4 string xe-0/0/2.0
.1.3.6.1.2.1.2.2.1.2.5 string ge-0/0/9
.1.3.6.1.2.1.2.2.1.2.6 string )") +
         longDescr + R"(
.1.3.6.1.2.1.2.2.1.2.7 string lo0
.1.3.6.1.2.1.2.2.1.3.1 integer 6
.1.3.6.1.2.1.2.2.1.3.2 integer 53
.1.3.6.1.2.1.2.2.1.4.1 integer 9192
.1.3.6.1.2.1.2.2.1.6.1 octet 00 1a 2b 3c 4d 5e
.1.3.6.1.2.1.2.2.1.7.1 integer 1
.1.3.6.1.2.1.2.2.1.8.1 integer 2
.1.3.6.1.2.1.2.2.1.9.1 timeticks 1234
.1.3.6.1.2.1.31.1.1.1.15.1 gauge 10000
.1.3.6.1.2.1.31.1.1.1.15.2 gauge 10000
.1.3.6.1.2.1.31.1.1.1.17.1 integer 1
.1.3.6.1.2.1.31.1.1.1.17.2 integer 2
.1.3.6.1.2.1.31.1.1.1.17.3 integer 7
.1.3.6.1.2.1.31.1.1.1.18.1 string uplink
.1.3.6.1.2.1.31.1.1.1.18.4 string core
.1.3.6.1.2.1.31.1.2.1.3.2.1 integer 1
.1.3.6.1.2.1.31.1.2.1.3.4.3 integer 1
.1.3.6.1.2.1.31.1.2.1.3.5.0 integer 1
.1.3.6.1.2.1.31.1.2.1.3.6.1 integer 3
.1.3.6.1.2.1.4.20.1.2.10.1.1.1 integer 4
.1.3.6.1.2.1.4.20.1.2.192.0.2.1 integer 1
.1.3.6.1.2.1.4.20.1.2.192.0.2.9 integer 1
.1.3.6.1.2.1.4.20.1.2.198.51.100.1 integer 99
.1.3.6.1.2.1.4.20.1.3.10.1.1.1 ipaddress 255.255.255.252
.1.3.6.1.2.1.4.20.1.3.192.0.2.1 ipaddress 255.255.255.0
.1.3.6.1.2.1.4.20.1.3.192.0.2.9 ipaddress 255.255.255.128
.1.3.6.1.2.1.55.1.8.1.2.1.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1 integer 64
.1.3.6.1.2.1.10.166.11.1.2.1.1.2.4.98.108.117.101.2 integer 1
.1.3.6.1.2.1.10.166.11.1.2.1.1.2.3.114.101.100.3 integer 1
.1.3.6.1.2.1.10.166.11.1.2.2.1.3.4.98.108.117.101 string blue-vrf
.1.3.6.1.2.1.10.166.11.1.2.2.1.3.3.114.101.100 string red-vrf
.1.3.6.1.2.1.10.166.11.1.2.2.1.4.4.98.108.117.101 string 65000:100
.1.3.6.1.2.1.10.166.11.1.2.2.1.4.3.114.101.100 string 192.0.2.1:70000
.1.3.6.1.2.1.10.166.11.1.2.3.1.4.4.98.108.117.101.1.2 string target:65000:1
.1.0.8802.1.1.2.1.4.1.1.6.0.1.1 integer 3
.1.0.8802.1.1.2.1.4.1.1.6.0.3.2 integer 5
.1.0.8802.1.1.2.1.4.1.1.7.0.1.1 octet 00 1a 2b 3c 4d 5e
.1.0.8802.1.1.2.1.4.1.1.7.0.3.2 string Ethernet7
.1.0.8802.1.1.2.1.4.1.1.8.0.1.1 string et-1/0/0
.1.0.8802.1.1.2.1.4.1.1.9.0.1.1 string spine1
.1.0.8802.1.1.2.1.4.1.1.9.0.3.2 string leaf2
)";
}

}  // namespace flx::snmptest
