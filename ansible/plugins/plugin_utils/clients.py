"""A host's time clients, as its companion (resolver-probe-metrics -o, run
by the host's script after the probe) tells them in its metrics: each
installed client, whether it answered, and its sources set beside what
the resolver answers now for their names.

The record's "time_clients" is a list, one entry a client, in the
companion's order:

  client     "chrony", "ntpsec" or "systemd-timesyncd"
  up         whether it answered the companion (false: not running, or
             not answering)
  sources    the sources with an address, each {"name", "kind" (server,
             pool, peer), "address", "reachable", "selected",
             "address_resolves"}: whether the resolver's AF_UNSPEC answer
             for the name holds the address in use, null where the name
             had no answer to trust
  unresolved the names the client holds without an address, each
             {"name", "kind", "sources"}
  shared     the names it holds without an address though they resolve,
             as the address each gives is another source's, each
             {"name", "kind", "address", "sources"}
  left_out   sources with an address beyond the companion's bound

An empty list: no time client is installed. null, with "time_clients_error"
saying why: the companion did not tell (cut at its deadline, failed, or
lost with the connection). A host whose probe never ran has neither key.
"""

import re

from ansible.module_utils.common.text.converters import to_text

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import host

# The host's part of its first round trip, in sh (inside single quotes,
# the same words to csh and fish): each client's program that is there;
# then, where one is and dpkg's status can be read, "installed PACKAGE" for
# each client dpkg has installed, and "dpkg".
INSTALLED_SH = (
    'found=; for p in {programs}; do [ -x $p ] && echo $p && found=1; done; '
    'if [ -n "$found" ] && [ -r {status} ]; then awk -v w=" {packages} " '
    '"/^Package: /{{p=substr(\\$0,10)}} /^Status: /{{if (\\$0==\\"Status: install ok installed\\" '
    '&& index(w, \\" \\" p \\" \\")) print \\"installed \\" p; p=\\"\\"}}" {status} && echo dpkg; fi')
DPKG_STATUS = "/var/lib/dpkg/status"


def any_installed(lines, time_clients):
    """Whether the companion will find a time client installed, by its own
    rule (dpkg says so, or, without dpkg's status, the program is there),
    from the lines INSTALLED_SH printed; time_clients: (package, program)."""
    if "dpkg" in lines:
        return any("installed " + package in lines for package, _ in time_clients)
    return any(program in lines for _, program in time_clients)


SAMPLE = re.compile(r"^resolver_probe_time_(\w+)\{(.*)\} (\S+)$")
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(r"\\(.)")


def labels_of(text):
    return {name: ESCAPE.sub(lambda found: "\n" if found.group(1) == "n" else found.group(1), value)
            for name, value in LABEL.findall(text)}


def read(metrics):
    """The time clients of the companion's metrics (bytes), as listed above."""
    clients = {}
    for line in to_text(metrics, errors="surrogate_then_replace").splitlines():
        sample = SAMPLE.match(line)
        if not sample:
            continue
        family, labels, value = sample.group(1), labels_of(sample.group(2)), sample.group(3)
        client = clients.setdefault(labels.get("client", ""), {
            "client": labels.get("client", ""), "up": False, "sources": {}, "unresolved": [], "shared": [],
            "left_out": 0})
        source_key = (labels.get("name", ""), labels.get("address", ""))
        if family == "client_up":
            client["up"] = value == "1"
        elif family == "sources_left_out":
            client["left_out"] = int(float(value))
        elif family == "source_unresolved":
            client["unresolved"].append({"name": labels.get("name", ""), "kind": labels.get("kind", ""),
                                         "sources": int(float(value))})
        elif family == "source_shared":
            client["shared"].append({"name": labels.get("name", ""), "kind": labels.get("kind", ""),
                                     "address": labels.get("address", ""), "sources": int(float(value))})
        elif family in ("source_info", "source_reachable", "source_selected", "source_address_resolves"):
            source = client["sources"].setdefault(source_key, {
                "name": source_key[0], "kind": "", "address": source_key[1], "reachable": None, "selected": None,
                "address_resolves": None})
            if family == "source_info":
                source["kind"] = labels.get("kind", "")
            else:
                source[family[len("source_"):]] = value == "1"
    return [dict(client, sources=list(client["sources"].values())) for client in clients.values()]


def outcome(clients, deadline):
    """The record's keys for what the host's script says of its companion:
    clients as the probe action frames it, (metrics, status, stderr), with
    status None when the connection was lost on the way."""
    metrics, status, stderr = clients
    why = companion_trouble(status, stderr, deadline, "read them")
    if why is None:
        return {"time_clients": read(metrics)}
    return {"time_clients": None, "time_clients_error": why}


def companion_trouble(status, stderr, deadline, doing):
    """Why a run of the companion told nothing, in words, from its status
    (None: the connection was lost while it was doing that) and its
    standard error; None where it ended well."""
    said = " ".join(to_text(stderr, errors="surrogate_then_replace").split())[:300]
    if status is None:
        return "the connection was lost while the companion " + doing
    if status == host.TIMED_OUT:
        return "the companion did not end within {0} s".format(deadline)
    if status != 0:
        return "the companion ended with status {0}".format(status) + (": " + said if said else "")
    return None


def stale(source):
    """A server or peer whose address the resolver no longer gives for its
    name. A pool's member is left out: a pool that rotates its addresses
    soon stops giving a member's address with nothing wrong."""
    return source["address_resolves"] is False and source["kind"] != "pool"


def rotated(source):
    return source["address_resolves"] is False and source["kind"] == "pool"


def text_of(client):
    """One client as the summary shows it."""
    if not client["up"]:
        return "{0}: installed, but it did not answer (not running?)".format(client["client"])
    sources = client["sources"]
    parts = ["{0}: {1} source{2}, {3} selected".format(
        client["client"], len(sources) + client["left_out"], "" if len(sources) + client["left_out"] == 1 else "s",
        sum(1 for source in sources if source["selected"]))]
    moved = ["{0} {1} ({2})".format(source["name"] or "?", source["address"],
                                    "reachable" if source["reachable"] else "unreachable")
             for source in sources if stale(source)]
    if moved:
        parts.append("stale: " + ", ".join(moved))
    silent = ["{0} {1}".format(source["name"] or "?", source["address"])
              for source in sources if source["reachable"] is False and not stale(source)]
    if silent:
        parts.append("unreachable: " + ", ".join(silent))
    members = sum(1 for source in sources if rotated(source))
    if members:
        parts.append("{0} pool member{1} not in the pool's answer now".format(members, "" if members == 1 else "s"))
    if client["unresolved"]:
        parts.append("unresolved: " + ", ".join(entry["name"] for entry in client["unresolved"]))
    if client.get("shared"):
        parts.append("held without a source, as another source has its address: " + ", ".join(
            "{0} {1}".format(entry["name"], entry["address"]) for entry in client["shared"]))
    if client["left_out"]:
        parts.append("{0} beyond the companion's bound".format(client["left_out"]))
    return "; ".join(parts)


def host_text(record):
    """What the summary shows of a host's time clients, or None where it
    has no word of them (its probe never ran)."""
    if "time_clients" not in record:
        return None
    if record["time_clients"] is None:
        return "not read: " + record.get("time_clients_error", "")
    if not record["time_clients"]:
        return "none installed"
    return " | ".join(text_of(client) for client in record["time_clients"])
