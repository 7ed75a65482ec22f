"""The set-up that the README documents, taken from its sample files and
rendered with this run's folders, sockets and ports: so what is tested is
what a reader is told to write. A sample that no longer holds what is
replaced here fails the run instead of being passed over."""

import json
import os

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE_TORRC = os.path.join(REPO, "sample", "torrc")
SAMPLE_CONFIG = os.path.join(REPO, "sample", "config.json")
PACKAGED_CONFIG = os.path.join(REPO, "packaging", "config.json")
BACKEND_TORRC = os.path.join(REPO, "sample", "onionbalance", "torrc")
FRONTEND_CONFIG = os.path.join(REPO, "sample", "onionbalance", "config.yaml")
SOCKET_UNIT = os.path.join(REPO, "packaging", "tarnwick.socket")

SERVICE_DIR = "/var/lib/tor/tarnwick/"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def socket_unit_path():
    """ListenStream of tarnwick.socket: the socket that the samples name."""
    for line in read(SOCKET_UNIT).splitlines():
        if line.startswith("ListenStream="):
            return line.split("=", 1)[1]
    raise AssertionError("tarnwick.socket has no ListenStream line")


def settings(text, commented=False):
    """The option lines of a torrc, comments left out; with `commented`, the
    lines switched off by a "#" right before the option instead."""
    out = []
    for line in text.splitlines():
        if commented:
            if not line.startswith("#") or not line[1:2].isalpha():
                continue
            line = line[1:]
        line = line.split("#", 1)[0].strip()
        if line:
            out.append(line)
    return out


def replaced(lines, old, new):
    """The lines with `old` replaced by `new`, which must occur in them."""
    if not any(old in line for line in lines):
        raise AssertionError(f"the sample no longer holds {old!r}: {lines!r}")
    return [line.replace(old, new) for line in lines]


def tarnwick_config(base_path, bind, **changes):
    """sample/config.json, publishing base_path on bind."""
    config = json.loads(read(SAMPLE_CONFIG))
    config.update(basePath=base_path, bindAddress=bind, **changes)
    return config


def packaged_config(base_path):
    """The packaged config.json, as a backend sets it: proxyProtocol on; its
    bindAddress is not opened while the socket unit passes the socket."""
    config = json.loads(read(PACKAGED_CONFIG))
    config.update(basePath=base_path, proxyProtocol=True)
    return config


def tcp_service(service_dir, port):
    """The sample's first form: Tor forwards to bindAddress of config.json.
    Returns the torrc lines and the address Tarnwick must listen on."""
    sample_bind = json.loads(read(SAMPLE_CONFIG))["bindAddress"]
    lines = replaced(settings(read(SAMPLE_TORRC)), SERVICE_DIR, service_dir + "/")
    bind = f"127.0.0.1:{port}"
    return replaced(lines, f" {sample_bind}", f" {bind}"), bind


def unix_service(service_dir, socket_path, circuit_ids):
    """The sample's second form, Tor on Tarnwick's Unix socket; with
    `circuit_ids`, with the line that opens every stream with a PROXY
    header naming its circuit, as the sample gives it, else without."""
    plain = [line for line in settings(read(SAMPLE_TORRC))
             if not line.startswith("HiddenServicePort ")]
    alternative = settings(read(SAMPLE_TORRC), commented=True)
    if not circuit_ids:
        alternative = [line for line in alternative
                       if not line.startswith("HiddenServiceExportCircuitID ")]
    lines = replaced(plain, SERVICE_DIR, service_dir + "/") + alternative
    return replaced(lines, socket_unit_path(), socket_path)


def backend_service(service_dir, socket_path, instance=True):
    """sample/onionbalance/torrc for one backend; without `instance`, as the
    sample says to start tor first, without its instance line."""
    lines = replaced(settings(read(BACKEND_TORRC)), SERVICE_DIR, service_dir + "/")
    if not instance:
        lines = [line for line in lines
                 if not line.startswith("HiddenServiceOnionbalanceInstance ")]
    return replaced(lines, socket_unit_path(), socket_path)


def ob_config(frontend_address):
    """The file that a backend's service folder holds, as the sample says."""
    return f"MasterOnionAddress {frontend_address}.onion\n"


def frontend_config(key_file, backend_addresses):
    """sample/onionbalance/config.yaml with the frontend's key and the
    backends' onion addresses in place of its placeholders."""
    text = read(FRONTEND_CONFIG)
    text = text.replace("FRONTEND_ADDRESS_WITHOUT_ONION.key", key_file, 1)
    for number, address in enumerate(backend_addresses, 1):
        placeholder = f"BACKEND_{number}_ADDRESS.onion"
        if placeholder not in text:
            raise AssertionError(f"sample/onionbalance/config.yaml has no {placeholder}")
        text = text.replace(placeholder, address)
    if "ADDRESS" in "".join(settings(text)):
        raise AssertionError(f"placeholders left in the frontend's configuration:\n{text}")
    return text
