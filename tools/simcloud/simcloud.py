#!/usr/bin/python3
"""Simulated cloud for tests and the demo: instance metadata service, token endpoint, and
the bastion service's data and control planes, all strict about what clients send, plus a
control interface for tests.

Prints one line "ready {json}" on standard output once every server listens; the JSON
names the bound addresses (port 0 binds a free port) and the CA certificate file.
"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pki  # noqa: E402
import servers  # noqa: E402
import simtoken  # noqa: E402
from cloud import Cloud, Settings  # noqa: E402

ENDPOINTS_FILE = "endpoints.json"
SERVER_CERT_FILE = "server.pem"
SERVER_KEY_FILE = "server-key.pem"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state-dir", required=True,
                   help="directory for the CA certificate (ca.pem) and other files")
    p.add_argument("--metadata", default="169.254.169.254:80",
                   help="bind address of the metadata service (default %(default)s)")
    p.add_argument("--https", default="127.0.0.1:443",
                   help="bind address of the HTTPS server (default %(default)s)")
    p.add_argument("--control", default="127.0.0.1:8900",
                   help="bind address of the control interface, loopback only "
                        "(default %(default)s)")
    p.add_argument("--san", action="append", default=[],
                   help="DNS name or IP address for the server certificate (repeatable)")
    p.add_argument("--token-host", help="the only Host the token endpoint accepts")
    p.add_argument("--dataplane-host", help="the only Host the data plane accepts")
    p.add_argument("--controlplane-host", help="the only Host the control plane accepts")
    p.add_argument("--region", default=None,
                   help="text served at /instance/region (default: the region key)")
    p.add_argument("--region-id", default="xx-simcity-1",
                   help="region identifier, canonicalRegionName (default %(default)s)")
    p.add_argument("--region-key", default="xsc", help="region key (default %(default)s)")
    p.add_argument("--realm-key", default="sim1", help="realm key (default %(default)s)")
    p.add_argument("--realm-domain", default="simcloud.test",
                   help="realm's second-level domain (default %(default)s)")
    p.add_argument("--availability-domain", default="SIM:XX-SIMCITY-1-AD-1")
    p.add_argument("--tenancy", default="xrid1.tenancy.sim..aaaasimtenancy0001",
                   help="tenancy id in the leaf certificate (default %(default)s)")
    p.add_argument("--compartment", default="xrid1.compartment.sim..aaaasimcompartment01")
    p.add_argument("--instance-id", default="xrid1.instance.sim.xsc.aaaasiminstance0001")
    p.add_argument("--leaf-key-format", choices=["pkcs1", "pkcs8"], default="pkcs1",
                   help="PEM form of the served leaf private key (default %(default)s)")
    p.add_argument("--token-lifetime", type=int, default=3600,
                   help="seconds a security token is valid (default %(default)s)")
    p.add_argument("--max-clock-skew", type=int, default=300,
                   help="seconds a request's Date may differ from now (default %(default)s)")
    p.add_argument("--verbose", action="store_true",
                   help="log every request on standard error, not only rejected ones")
    args = p.parse_args(argv)
    if args.token_lifetime < 1:
        p.error("--token-lifetime must be positive")
    try:
        for name in ("metadata", "https", "control"):
            setattr(args, name, servers.parse_address(getattr(args, name)))
    except ValueError as e:
        p.error(str(e))
    if not servers.is_loopback(args.control[0]):
        # The control interface has no authentication: it must not be reachable from
        # anywhere but this machine.
        p.error("--control must bind a loopback address")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    servers.VERBOSE = args.verbose

    plane_hosts = {k: v for k, v in (("token", args.token_host),
                                     ("dataplane", args.dataplane_host),
                                     ("controlplane", args.controlplane_host)) if v}
    sans = list(dict.fromkeys(args.san + list(plane_hosts.values())))
    settings = Settings(
        tenancy=args.tenancy, instance_id=args.instance_id, compartment_id=args.compartment,
        region=args.region if args.region is not None else args.region_key,
        region_id=args.region_id, region_key=args.region_key, realm_key=args.realm_key,
        realm_domain=args.realm_domain, availability_domain=args.availability_domain,
        token_lifetime=args.token_lifetime, max_clock_skew=args.max_clock_skew,
        plane_hosts=plane_hosts)
    authority = pki.Authority(args.state_dir, args.tenancy, args.instance_id,
                              args.leaf_key_format)
    server_cert, server_key = authority.issue_server(sans or ["localhost"])
    cert_file = os.path.join(args.state_dir, SERVER_CERT_FILE)
    key_file = os.path.join(args.state_dir, SERVER_KEY_FILE)
    pki.write_public(cert_file, pki.cert_pem(server_cert))
    pki.write_private(key_file, pki.key_pem(server_key, "pkcs8"))

    cloud = Cloud(settings, authority, simtoken.Issuer())
    done = threading.Event()
    metadata = servers._Server(args.metadata, servers.MetadataHandler, cloud)
    https = servers.TLSServer(args.https, servers.ServiceHandler, cloud,
                              servers.tls_context(cert_file, key_file))
    control = servers.ControlServer(args.control, cloud, done.set)
    all_servers = (metadata, https, control)
    threads = [threading.Thread(target=s.serve_forever, name=type(s).__name__, daemon=True)
               for s in all_servers]
    for t in threads:
        t.start()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())

    endpoints = {"metadata": metadata.bound(), "https": https.bound(),
                 "control": control.bound(),
                 "caFile": os.path.abspath(os.path.join(args.state_dir, pki.CA_CERT_FILE)),
                 "sans": sans}
    with open(os.path.join(args.state_dir, ENDPOINTS_FILE), "w") as f:
        json.dump(endpoints, f, indent=2)
    print("ready " + json.dumps(endpoints), flush=True)

    while not done.wait(1):
        pass
    servers.log("shutting down")
    cloud.stopping.set()
    for s in all_servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
