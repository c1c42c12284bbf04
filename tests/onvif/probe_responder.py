#!/usr/bin/env python3
"""Answers WS-Discovery Probes with one ProbeMatch naming a device service address,
for a client that finds even a camera given by address through discovery. Runs only
inside the test's own network namespace (multicast on its loopback); stops after the
time given.  probe_responder.py XADDR SECONDS"""
import re
import socket
import struct
import sys
import time
import uuid

xaddr, seconds = sys.argv[1], float(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 3702))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1")))
print("listening", flush=True)
until = time.monotonic() + seconds
while time.monotonic() < until:
    sock.settimeout(max(0.1, until - time.monotonic()))
    try:
        data, sender = sock.recvfrom(65536)
    except socket.timeout:
        break
    text = data.decode("utf-8", "replace")
    if "Probe" not in text or "ProbeMatches" in text:
        continue
    found = re.search(r"MessageID[^>]*>([^<]+)<", text)
    relates = found.group(1) if found else ""
    answer = f"""<?xml version="1.0" encoding="UTF-8"?>
<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Header><a:MessageID>urn:uuid:{uuid.uuid4()}</a:MessageID><a:RelatesTo>{relates}</a:RelatesTo><a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:6a1c7f3e-0000-4000-8000-000000000320</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/framegrab</d:Scopes><d:XAddrs>{xaddr}</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"""
    sock.sendto(answer.encode(), sender)
    print("answered", sender, flush=True)
