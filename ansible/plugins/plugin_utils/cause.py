"""The cause of a host's failing name, as its companion (resolver-probe-metrics
-o --report, run by the host's script after a report that failed) names it
in its metrics, and the words the summary gives it. The record's "cause":

  cause           one of CAUSES (resolver-probe-metrics(1), THE CAUSE)
  nameserver      the nameserver it is of, or "" for a cause of the files
  nameserver_kind "loopback", "remote" or ""
  nameservers     each nameserver the resolver asks: {"address", "kind",
                  "state"}, in its order

or None where the companion named none, with "cause_error" saying why."""

import re

from ansible.module_utils.common.text.converters import to_text

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import clients

SAMPLE = re.compile(r"^resolver_probe_(cause_info|nameserver_state_info)\{(.*)\} (\S+)$")

# Each cause in the summary's words; {nameserver} is the nameserver's
# address.
CAUSES = {
    "service_not_in_etc_services": "the service is not in /etc/services",
    "nss_hosts_without_dns": "the hosts line of /etc/nsswitch.conf does not reach dns",
    "no_nameserver_line": "/etc/resolv.conf has no nameserver line, and {nameserver} fails",
    "nameservers_beyond_three": "the three nameservers the resolver asks fail; it asks no others",
    "nxdomain": "{nameserver} says the name does not exist",
    "formerr": "{nameserver} answers FORMERR",
    "aaaa_dropped": "{nameserver} answers A queries but not AAAA",
    "slow_first_nameserver": "the first nameserver, {nameserver}, fails; a later one answers",
    "answered_as_search_name": "{nameserver} answers a search name first (ndots)",
    "answers_now": "{nameserver} answers now: the fault has passed",
    "no_address": "{nameserver} has no address for the name",
    "servfail": "{nameserver} answers SERVFAIL",
    "refused": "{nameserver} answers REFUSED",
    "notimp": "{nameserver} answers NOTIMP",
    "tc_tcp_refused": "{nameserver} truncates its answer and refuses TCP",
    "tc_tcp_closed": "{nameserver} truncates its answer and closes TCP without one",
    "silent": "{nameserver} does not answer",
    "port_unreachable": "nothing listens on {nameserver} port 53",
    "no_route": "no route to {nameserver}",
    "unknown": "not named by the look",
}


def read(metrics):
    """The cause of the companion's metrics (bytes), or None."""
    found, nameservers = None, []
    for line in to_text(metrics, errors="surrogate_then_replace").splitlines():
        sample = SAMPLE.match(line)
        if not sample:
            continue
        labels = clients.labels_of(sample.group(2))
        if sample.group(1) == "cause_info":
            found = {"cause": labels.get("cause", ""), "nameserver": labels.get("nameserver", ""),
                     "nameserver_kind": labels.get("nameserver_kind", "")}
        else:
            nameservers.append({"address": labels.get("nameserver", ""), "kind": labels.get("nameserver_kind", ""),
                                "state": labels.get("state", "")})
    return dict(found, nameservers=nameservers) if found else None


def outcome(told, deadline):
    """The record's keys for what the host's script says of the look: told
    as the probe action frames it, (metrics, status, stderr), with status
    None when the connection was lost on the way."""
    metrics, status, stderr = told
    found = read(metrics) if status == 0 else None
    if found is not None:
        return {"cause": found}
    return {"cause": None,
            "cause_error": clients.companion_trouble(status, stderr, deadline, "looked") or "the companion named none"}


def words(cause):
    """A record's cause in the summary's words."""
    text = CAUSES.get(cause["cause"], cause["cause"]).format(nameserver=cause["nameserver"])
    return text + (" (local stub)" if cause["nameserver_kind"] == "loopback" else "")
