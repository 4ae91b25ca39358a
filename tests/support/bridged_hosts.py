"""Test support: hosts in network namespaces of the caller's own on one
bridge (needs root). Each host has eth0 with its address from
198.51.100.0/24 or 203.0.113.0/24 and both prefixes on the link, so every
host reaches every other without a router. The namespaces keep the
kernel's settings, the ICMP rate limit included."""

import subprocess

PREFIXES = ("198.51.100.0/24", "203.0.113.0/24")


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def inside(namespace, *command):
    """`command` run in `namespace`."""
    return ["ip", "netns", "exec", namespace] + list(command)


class BridgedHosts:
    """hosts: {namespace: address}; `hub` holds the bridge."""

    def __init__(self, hub, hosts):
        self.hub = hub
        self.hosts = dict(hosts)

    def remove(self):
        for namespace in [self.hub] + list(self.hosts):
            subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)

    def build(self):
        self.remove()
        run("ip", "netns", "add", self.hub)
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for n, (namespace, address) in enumerate(sorted(self.hosts.items())):
            run("ip", "netns", "add", namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
            port = "hp%d" % n
            run("ip", "link", "add", "eth0", "netns", namespace, "type", "veth", "peer", "name",
                port, "netns", self.hub)
            run("ip", "-n", self.hub, "link", "set", port, "master", "br0", "up")
            own = PREFIXES[0] if address.startswith("198.51.100.") else PREFIXES[1]
            run("ip", "-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
            run("ip", "-n", namespace, "link", "set", "eth0", "up")
            for prefix in PREFIXES:
                if prefix != own:
                    run("ip", "-n", namespace, "route", "add", prefix, "dev", "eth0")
        return self


def listening(namespace, protocol, port):
    """Whether something in `namespace` listens on `protocol` ("tcp" or
    "udp") `port`."""
    flag = "-Htln" if protocol == "tcp" else "-Huln"
    out = subprocess.run(inside(namespace, "ss", flag, "sport = :%d" % port),
                         capture_output=True).stdout
    return out.strip() != b""


def namespace_processes(namespace):
    """The processes running in `namespace`: "PID COMMAND LINE" each."""
    out = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True).stdout
    processes = []
    for pid in out.split():
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                processes.append(pid + " " + f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            pass  # ended meanwhile
    return processes
