-- The part of the service's database that the relay's queries read and write.
CREATE EXTENSION IF NOT EXISTS hstore;

CREATE TABLE mn_device (
  id bigint PRIMARY KEY,
  company_id bigint NOT NULL,
  device_name text NOT NULL,
  device_sample_rate bigint,
  device_subtype text,
  site_id integer
);
CREATE TABLE mn_vrf (id bigint PRIMARY KEY, ext_route_distinguisher bigint, route_target text);
CREATE TABLE mn_interface (
  company_id bigint NOT NULL,
  device_id bigint NOT NULL,
  snmp_id bigint NOT NULL,
  interface_ip varchar(64),
  interface_ip_netmask varchar(64),
  secondary_ips text,  -- JSON, as text: a broken document can be stored
  top_nexthop_asns jsonb,
  connectivity_type text,
  network_boundary text,
  vrf_id bigint REFERENCES mn_vrf (id)
);
CREATE TABLE twv_mvflow (field_id bigint, col_name text, status char(1), device_id bigint);
CREATE TABLE mn_mvflow_field (id bigint, col_name text, status char(1), company_id bigint);
CREATE TABLE mn_user (
  id serial PRIMARY KEY,
  company_id bigint NOT NULL,
  user_email text,
  user_level integer NOT NULL,
  user_group_id bigint,
  user_kvs hstore
);
CREATE TABLE mn_network_traffic_rule (id bigint PRIMARY KEY, company_id bigint, rule_set text);
CREATE TABLE mn_device_subtype_cols (
  device_subtype text,
  custom_column text,
  enterprise bigint,
  element_id integer,
  metadata text,
  dimension_label text,
  original_type text,
  status char(1)
);
CREATE TABLE mn_custom_application (
  company_id bigint, ip_range text, protocol text, port text, asn text, name text NOT NULL
);
CREATE TABLE mn_device_group (
  company_id bigint NOT NULL,
  member_device_id bigint NOT NULL,
  leader_device_id bigint NOT NULL,
  start_date timestamptz NOT NULL,
  end_date timestamptz
);
CREATE TABLE mn_synth_agent (id bigint PRIMARY KEY, agent_name text, ip text);
CREATE TABLE mn_synth_task (
  id bigint PRIMARY KEY,
  device_id bigint,
  task_type text,
  task_status text,
  config text,
  test_id bigint,
  flow_first_seen timestamptz
);
CREATE TABLE mn_synth_agent_task_map (agent_id bigint, task_id bigint);
CREATE TABLE mn_interface_vlan_mapping (
  company_id bigint, device_id bigint, physical_snmp_id bigint, vlan_id bigint, vlan_snmp_id bigint
);

-- Flow servers and their assignment to devices: the first call for a device and shard assigns
-- the two least loaded servers, later calls return the same ones.
CREATE TABLE mn_flow_server (id serial PRIMARY KEY, interface text NOT NULL, port integer NOT NULL);
CREATE TABLE mn_flow_server_assignment (device_id bigint, shard integer, server_id integer);
CREATE FUNCTION get_or_assign_servers(dev bigint, sh integer)
RETURNS TABLE (_interface text, _server_port integer) LANGUAGE plpgsql AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM mn_flow_server_assignment a WHERE a.device_id = dev AND a.shard = sh) THEN
    INSERT INTO mn_flow_server_assignment (device_id, shard, server_id)
      SELECT dev, sh, s.id FROM mn_flow_server s
      ORDER BY (SELECT count(*) FROM mn_flow_server_assignment x WHERE x.server_id = s.id), s.id
      LIMIT 2;
  END IF;
  RETURN QUERY SELECT s.interface, s.port FROM mn_flow_server_assignment a
    JOIN mn_flow_server s ON s.id = a.server_id
    WHERE a.device_id = dev AND a.shard = sh ORDER BY s.id;
END $$;
