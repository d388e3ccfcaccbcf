#!/usr/bin/env python3
"""Checks the Kubernetes manifests of docs/scale-out without a cluster.

kubectl cannot check a manifest offline (even --dry-run=client asks the API
server what kinds it serves), so this reads the files as YAML and checks what
the API server would refuse and what would make the plan wrong: the fields a
Job, a Pod and a PersistentVolumeClaim need, an Indexed Job whose
completions, parallelism and the N of "-client $(JOB_COMPLETION_INDEX)/N"
agree, arguments that are all strings, every $(VAR) in them defined, a start
time that searchbench accepts, results written under a mounted claim, one
file per client, and a merge pod that mounts the same claim.

  check_manifests.py job.yaml results.yaml   prints "manifests: ok" or the faults
  check_manifests.py --self-test job.yaml results.yaml
      breaks the files in each way the checks catch and fails if one passes
  check_manifests.py --searchbench BIN job.yaml results.yaml
      runs BIN with the Job's arguments as Kubernetes would expand them for
      the first and the last client (a start time an hour ahead, a server
      address where nothing listens, the results under a temporary
      directory): each must get past its options and settings and fail
      only at the connection
"""
import copy
import datetime
import os
import re
import socket
import subprocess
import sys
import tempfile

import yaml

KINDS = {("batch/v1", "Job"), ("v1", "Pod"), ("v1", "PersistentVolumeClaim")}
DNS_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$")
DNS_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9.]{0,251}[a-z0-9])?$")
ENV_NAME = re.compile(r"^[-._a-zA-Z][-._a-zA-Z0-9]*$")
VAR_REF = re.compile(r"\$\(([^)]*)\)")
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def name_of(obj):
    meta = obj.get("metadata") or {}
    return meta.get("name") or meta.get("generateName") or "?"


def check_start_time(text):
    """Whether searchbench reads TEXT as a start time: RFC 3339 with a zone,
    or Unix seconds."""
    if re.fullmatch(r"\d+", text):
        return True
    if not RFC3339.match(text):
        return False
    try:
        datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return False
    return True


def check_pod_spec(where, spec, claims, indexed, faults):
    """Checks a pod spec; returns {mountPath: claimName} of its containers'
    mounts of claims, for the callers' checks of paths."""
    if not isinstance(spec, dict):
        faults.append(f"{where}: no pod spec")
        return {}
    volumes = {}
    for v in spec.get("volumes") or []:
        if not DNS_LABEL.match(str(v.get("name", ""))):
            faults.append(f"{where}: volume name {v.get('name')!r} is not a DNS label")
        claim = (v.get("persistentVolumeClaim") or {}).get("claimName")
        if claim is not None and claim not in claims:
            faults.append(f"{where}: volume {v.get('name')} names claim {claim!r}, "
                          "which these files do not define")
        volumes[v.get("name")] = claim
    containers = spec.get("containers")
    if not isinstance(containers, list) or not containers:
        faults.append(f"{where}: no containers")
        return {}
    mounts = {}
    seen = set()
    for c in containers:
        cname = c.get("name")
        at = f"{where}: container {cname}"
        if not isinstance(cname, str) or not DNS_LABEL.match(cname):
            faults.append(f"{where}: container name {cname!r} is not a DNS label")
        if cname in seen:
            faults.append(f"{at}: name used twice")
        seen.add(cname)
        if not isinstance(c.get("image"), str) or not c["image"]:
            faults.append(f"{at}: no image")
        defined = set()
        for e in c.get("env") or []:
            ename = e.get("name")
            if not isinstance(ename, str) or not ENV_NAME.match(ename):
                faults.append(f"{at}: env name {ename!r} is not valid")
                continue
            if ("value" in e) == ("valueFrom" in e):
                faults.append(f"{at}: env {ename} needs one of value and valueFrom")
            elif "value" in e and not isinstance(e["value"], str):
                faults.append(f"{at}: env {ename}: value {e['value']!r} is not a string")
            defined.add(ename)
        # Kubernetes leaves a $(VAR) it cannot resolve as it is, so a typo
        # would reach the program as text.
        if indexed:
            defined.add("JOB_COMPLETION_INDEX")
        for field in ("command", "args"):
            values = c.get(field) or []
            if not isinstance(values, list):
                faults.append(f"{at}: {field} is not a list")
                continue
            for a in values:
                if not isinstance(a, str):
                    faults.append(f"{at}: {field} item {a!r} is not a string (quote it)")
                    continue
                for var in VAR_REF.findall(a):
                    if var not in defined:
                        faults.append(f"{at}: {field} item {a!r} refers to $({var}), "
                                      "which is not defined")
        for m in c.get("volumeMounts") or []:
            if m.get("name") not in volumes:
                faults.append(f"{at}: mount of {m.get('name')!r}, which is no volume")
            elif not str(m.get("mountPath", "")).startswith("/"):
                faults.append(f"{at}: mountPath {m.get('mountPath')!r} is not absolute")
            elif volumes[m["name"]] is not None:
                mounts[m["mountPath"].rstrip("/")] = volumes[m["name"]]
    return mounts


def option_value(args, option):
    for i, a in enumerate(args[:-1]):
        if a == option:
            return args[i + 1]
    return None


def check_job(job, claims, faults):
    where = f"Job {name_of(job)}"
    spec = job.get("spec") or {}
    if spec.get("completionMode") != "Indexed":
        faults.append(f"{where}: completionMode is {spec.get('completionMode')!r}, not Indexed")
    n = spec.get("completions")
    if not isinstance(n, int) or isinstance(n, bool) or n < 1:
        faults.append(f"{where}: completions {n!r} is not a whole number of clients")
        n = None
    if spec.get("parallelism") != n:
        faults.append(f"{where}: parallelism {spec.get('parallelism')!r} is not "
                      f"completions {n!r}: every client must run at once")
    pod = (spec.get("template") or {}).get("spec")
    if isinstance(pod, dict) and pod.get("restartPolicy") not in ("Never", "OnFailure"):
        faults.append(f"{where}: restartPolicy {pod.get('restartPolicy')!r}; "
                      "a Job's pods need Never or OnFailure")
    mounts = check_pod_spec(where, pod, claims, True, faults)
    if not isinstance(pod, dict):
        return None
    clients = [c for c in pod.get("containers") or [] if "-client" in (c.get("args") or [])]
    if len(clients) != 1:
        faults.append(f"{where}: {len(clients)} containers run with -client, not one")
        return None
    c = clients[0]
    args = [str(a) for a in c.get("args") or []]
    env = {e.get("name"): e.get("value") for e in c.get("env") or []}
    client = option_value(args, "-client")
    if n is not None and client != f"$(JOB_COMPLETION_INDEX)/{n}":
        faults.append(f"{where}: -client {client!r}, not $(JOB_COMPLETION_INDEX)/{n}")
    start = option_value(args, "-start-at")
    if start is None:
        faults.append(f"{where}: no -start-at: the clients would start when scheduled")
    else:
        m = re.fullmatch(r"\$\((\w+)\)", start)
        text = env.get(m.group(1)) if m else start
        if not isinstance(text, str) or not check_start_time(text):
            faults.append(f"{where}: start time {text!r} (-start-at {start}) is neither "
                          "RFC 3339 with a zone nor Unix seconds")
    results = option_value(args, "-results")
    claim = None
    if results is None:
        faults.append(f"{where}: no -results: nothing to merge")
    else:
        under = [p for p in mounts if results.startswith(p + "/")]
        if not under:
            faults.append(f"{where}: -results {results} is on no mounted claim: "
                          "the file would go with the pod")
        else:
            claim = mounts[max(under, key=len)]
        if "$(JOB_COMPLETION_INDEX)" not in results:
            faults.append(f"{where}: -results {results} is the same file for every client")
    return claim


def check(docs):
    faults = []
    claims = set()
    for d in docs:
        if not isinstance(d, dict):
            faults.append(f"a document is not a mapping: {d!r}")
            continue
        if (d.get("apiVersion"), d.get("kind")) not in KINDS:
            faults.append(f"{name_of(d)}: apiVersion/kind {d.get('apiVersion')}/{d.get('kind')} "
                          "is not one of these manifests' kinds")
        meta = d.get("metadata") or {}
        name = meta.get("name") or (meta.get("generateName") or "").rstrip("-")
        if not name or not DNS_SUBDOMAIN.match(name):
            faults.append(f"{d.get('kind')}: metadata name {name!r} is not a DNS subdomain")
        extra = set(d) - {"apiVersion", "kind", "metadata", "spec"}
        if extra:
            faults.append(f"{d.get('kind')} {name_of(d)}: unknown fields {sorted(extra)}")
        if d.get("kind") == "PersistentVolumeClaim":
            spec = d.get("spec") or {}
            if not spec.get("accessModes") or not (spec.get("resources") or {}).get("requests"):
                faults.append(f"claim {name_of(d)}: needs accessModes and resources.requests")
            claims.add(meta.get("name"))
    job_claims = [check_job(d, claims, faults) for d in docs
                  if isinstance(d, dict) and d.get("kind") == "Job"]
    if len(job_claims) != 1:
        faults.append(f"{len(job_claims)} Jobs, not one")
    pods = [d for d in docs if isinstance(d, dict) and d.get("kind") == "Pod"]
    for p in pods:
        mounts = check_pod_spec(f"Pod {name_of(p)}", p.get("spec"), claims, False, faults)
        if job_claims and job_claims[0] and job_claims[0] not in mounts.values():
            faults.append(f"Pod {name_of(p)}: does not mount claim {job_claims[0]}, "
                          "where the clients write")
    if not pods:
        faults.append("no Pod to merge the results in")
    return faults


def load(paths):
    docs = []
    for p in paths:
        with open(p, encoding="utf-8") as f:
            docs.extend(d for d in yaml.safe_load_all(f) if d is not None)
    return docs


def job_container(docs):
    job = next(d for d in docs if d["kind"] == "Job")
    return job, job["spec"]["template"]["spec"]["containers"][0]


def set_arg(docs, option, value):
    _, c = job_container(docs)
    c["args"][c["args"].index(option) + 1] = value


def set_env(docs, name, value):
    _, c = job_container(docs)
    next(e for e in c["env"] if e["name"] == name)["value"] = value


def pod(docs):
    return next(d for d in docs if d["kind"] == "Pod")


# Each way of breaking the files, and a word the fault found must hold.
BREAKS = [
    ("not indexed", lambda d: job_container(d)[0]["spec"].pop("completionMode"), "completionMode"),
    ("parallelism below completions",
     lambda d: job_container(d)[0]["spec"].update(parallelism=3), "parallelism"),
    ("-client of another N", lambda d: set_arg(d, "-client", "$(JOB_COMPLETION_INDEX)/3"),
     "-client"),
    ("a number left unquoted", lambda d: set_arg(d, "-n", 4000000), "not a string"),
    ("a misspelt variable", lambda d: set_arg(d, "-a", "$(SERVR)"), "$(SERVR)"),
    ("a start time without a zone", lambda d: set_env(d, "START_AT", "2026-12-15T09:00:00"),
     "RFC 3339"),
    ("no start time", lambda d: job_container(d)[1]["args"].remove("-start-at"), "-start-at"),
    ("results off the volume", lambda d: set_arg(d, "-results", "/tmp/client.json"),
     "no mounted claim"),
    ("one results file for all", lambda d: set_arg(d, "-results", "/results/all.json"),
     "same file"),
    ("restarted pods", lambda d: job_container(d)[0]["spec"]["template"]["spec"].update(
        restartPolicy="Always"), "restartPolicy"),
    ("no image", lambda d: job_container(d)[1].pop("image"), "no image"),
    ("a mount of no volume",
     lambda d: job_container(d)[1]["volumeMounts"][0].update(name="resluts"), "no volume"),
    ("merge pod on another claim", lambda d: pod(d)["spec"]["volumes"][0].update(
        persistentVolumeClaim={"claimName": "other"}), "other"),
    ("a misspelt field", lambda d: job_container(d)[0].update(sepc={}), "unknown fields"),
]


def self_test(docs):
    failed = 0
    if check(docs):
        print("self-test: the files as they are already fail", file=sys.stderr)
        return 1
    for what, brk, word in BREAKS:
        broken = copy.deepcopy(docs)
        brk(broken)
        faults = check(broken)
        if not any(word in f for f in faults):
            failed += 1
            print(f"self-test: {what}: no fault with {word!r} among {faults}", file=sys.stderr)
    print(f"self-test: {len(BREAKS) - failed} of {len(BREAKS)} broken files refused")
    return 1 if failed else 0


def closed_port():
    """A loopback port where nothing listens (free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_job_args(binary, docs):
    """Runs the program with the Job's arguments, expanded for clients 0 and
    N-1; returns the faults: any end other than a refused connection."""
    job, c = job_container(docs)
    n = job["spec"]["completions"]
    port = closed_port()
    start = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        mounts = [m["mountPath"].rstrip("/") for m in c.get("volumeMounts") or []]
        for index in sorted({0, n - 1}):
            values = {"SERVER": f"127.0.0.1:{port}", "JOB_COMPLETION_INDEX": str(index),
                      "START_AT": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "RUN": "check"}
            args = []
            for a in c["args"]:
                a = VAR_REF.sub(lambda m: values.get(m.group(1), m.group(0)), str(a))
                for mount in mounts:
                    if a.startswith(mount + "/"):
                        a = tmp + a[len(mount):]
                args.append(a)
            env = {k: v for k, v in os.environ.items() if k != "SEARCHBENCH_PASSWORD"}
            r = subprocess.run([binary] + args, env=env, capture_output=True, text=True,
                               timeout=60, check=False)
            refused = re.search(rf"connect 127\.0\.0\.1:{port}: connection refused\n$", r.stderr)
            if r.returncode != 2 or not refused:
                faults.append(f"client {index}: {' '.join(args)}: status {r.returncode}, "
                              f"not 2 at the connection: {r.stderr.strip()}")
    return faults


def main(argv):
    test = argv[1:2] == ["--self-test"]
    binary = argv[2] if argv[1:2] == ["--searchbench"] else None
    paths = argv[2:] if test else argv[3:] if binary else argv[1:]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    docs = load(paths)
    if test:
        return self_test(docs)
    if binary:
        faults = run_job_args(binary, docs)
        for f in faults:
            print(f, file=sys.stderr)
        if not faults:
            print("manifest arguments: ok")
        return 1 if faults else 0
    faults = check(docs)
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        return 1
    print("manifests: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
