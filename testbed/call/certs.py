"""A throw-away CA and a server certificate for the loopback service, made
with the openssl command line."""

import os
import subprocess


def make_tls(folder, addresses=("198.18.0.1", "127.0.0.1"), names=("localhost",)):
    """Writes ca.pem, server.pem and server.key (plus their working files)
    into ``folder``; returns {"ca", "cert", "key"} paths. The server
    certificate names every address and name as a subject alternative name."""
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    alt = ",".join(["IP:" + a for a in addresses] + ["DNS:" + n for n in names])
    with open(path("ext.cnf"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n" % alt)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"),
            "-days", "2", "-subj", "/CN=vesk call test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"), "-out", path("server.csr"),
            "-subj", "/CN=%s" % addresses[0])
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("ext.cnf"))
    return {"ca": path("ca.pem"), "cert": path("server.pem"), "key": path("server.key")}
