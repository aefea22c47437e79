"""The velm command line against the simulator: output, exit codes, bad input, secrets and interruption."""

from __future__ import annotations

import contextlib
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import quote

import pytest

from quenlo.sdk.cli import EXIT_CODES, main
from quenlo.sdk.simulator import EngineSimulator, error_body, sample_pipeline

PASSWORD = "s3cret-Pw"
README = (Path(__file__).resolve().parent.parent / "README.md").read_text()


class Run:
    def __init__(self, code: int, out: str, err: str) -> None:
        self.code, self.out, self.err = code, out, err

    @property
    def docs(self) -> List[Any]:
        return [json.loads(line) for line in self.out.splitlines()]


def velm(engine: EngineSimulator, *argv: str, env: Optional[Dict[str, str]] = None) -> Run:
    """Run one command line in this process, with standard output and error captured (not a terminal)."""
    stdout, stderr = io.StringIO(), io.StringIO()
    environ = {"VELM_URL": engine.url} if env is None else env
    code = main(list(argv), stdout=stdout, stderr=stderr, environ=environ)
    return Run(code, stdout.getvalue(), stderr.getvalue())


def add_pipeline(engine: EngineSimulator, pid: str, labels: Tuple[str, ...] = (), **plan: Any) -> None:
    export = sample_pipeline(pid, pid)
    export["definition"]["labels"] = list(labels)
    engine.state.pipelines.import_pipeline(pid, export)
    engine.state.runs.configure(pid, **{"batches": 3, "batch_interval": 0.05, "start_delay": 0.05, **plan})


@pytest.fixture
def orders(engine: EngineSimulator) -> str:
    add_pipeline(engine, "orders", labels=("nightly",))
    add_pipeline(engine, "customers")
    return "orders"


def spawn(engine: EngineSimulator, *argv: str) -> "subprocess.Popen[str]":
    env = {**os.environ, "VELM_URL": engine.url, "PYTHONUNBUFFERED": "1"}
    return subprocess.Popen(
        [sys.executable, "-m", "quenlo.sdk.cli", *argv],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def read_until(stream: Any, text: str, limit: float = 15.0) -> str:
    seen, deadline = "", time.monotonic() + limit
    while text not in seen and time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen += line
    assert text in seen, seen
    return seen


# -- the command itself ------------------------------------------------------------------------------------------


def test_help_and_readme_list_the_exit_codes_of_the_table(capsys: Any) -> None:
    assert main(["--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert all(f" {code} {kind}: {meaning} " in text for code, kind, meaning in EXIT_CODES)
    section = README.split("## Command line", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| (\d+) \| `([a-z-]+)` \| (.+) \|$", section, flags=re.M)
    assert rows == [(str(code), kind, meaning) for code, kind, meaning in EXIT_CODES]


@pytest.mark.parametrize("command", [["-m", "quenlo.sdk.cli"], ["velm"]])
def test_runs_as_module_and_console_script(command: List[str]) -> None:
    if command == ["velm"]:
        command = [str(Path(sys.executable).parent / "velm")]
    else:
        command = [sys.executable, *command]
    result = subprocess.run([*command, "start", "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "--param KEY=VALUE" in result.stdout


# -- usage errors --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "argv",
    [
        ["start", "orders", "--param", "no-equals-sign"],
        ["start", "orders", "--param", "=value"],
        ["status"],
        ["status", ".."],
        ["no-such-command"],
        ["--json", "--quiet", "info"],
        ["export", "--all"],
        ["export", "orders", "--all", "-o", "."],
        ["start", "orders", "--timeout", "0", "--wait"],
        ["start", "orders", "--timeout", "nan", "--wait"],
        ["wait", "orders", "--interval", "inf"],
        ["--probe-timeout", "nan", "info"],
        ["--timeout-http", "inf", "info"],
        ["--timeout-http", "1,1e10", "info"],
        ["--timeout-http", "-1", "info"],
        ["--timeout-http", "0,5", "info"],
        ["logs", "--follow", "--interval", "inf"],
        ["--url", "admin:s3cret@127.0.0.1:9", "info"],
    ],
)
def test_usage_errors_exit_2_without_traceback(engine: EngineSimulator, argv: List[str], capsys: Any) -> None:
    run = velm(engine, *argv)
    err = run.err + capsys.readouterr().err
    assert run.code == 2
    assert "Traceback" not in err and err.strip() and "s3cret" not in err
    assert len(err.splitlines()) == 1 and err.startswith("velm: "), err  # no usage block: one line
    assert not [r for r in engine.requests if "/pipeline" in r.path]
    # Under --json, the same failure is also the error document, whatever the option's place.
    run = velm(engine, *argv, "--json")
    line = run.err.splitlines()[-1][len("velm: ") :]
    assert run.code == 2 and run.docs == [{"error": line, "exitCode": 2, "kind": "usage"}]


def test_no_url_is_a_usage_error(engine: EngineSimulator) -> None:
    run = velm(engine, "info", env={})
    assert run.code == 2 and "VELM_URL" in run.err
    assert engine.requests == []


# -- credentials ---------------------------------------------------------------------------------------------------


@pytest.fixture
def secured() -> Any:
    with EngineSimulator(users={"admin": PASSWORD}) as engine:
        yield engine


def test_password_from_the_environment_or_a_file(secured: EngineSimulator, tmp_path: Path) -> None:
    env = {"VELM_URL": secured.url, "VELM_USER": "admin", "VELM_PASSWORD": PASSWORD}
    assert velm(secured, "info", env=env).code == 0
    assert secured.last_request.user == "admin"
    # The file wins over the environment, and only its final line end is dropped.
    (tmp_path / "pw").write_text(PASSWORD + "\n")
    run = velm(secured, "info", "--password-file", str(tmp_path / "pw"), env={**env, "VELM_PASSWORD": "wrong"})
    assert run.code == 0 and secured.last_request.user == "admin"


@pytest.mark.parametrize(
    "argv, stdin, needle",
    [
        (["--password-file", "/nonexistent/pw"], "", "/nonexistent/pw"),
        ([], "", "VELM_PASSWORD"),  # no password anywhere, and no terminal to ask on
        (["--password", PASSWORD], "", "never taken as a flag value"),
    ],
)
def test_missing_or_refused_password(
    secured: EngineSimulator, monkeypatch: Any, capsys: Any, argv: List[str], stdin: str, needle: str
) -> None:
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    run = velm(secured, "info", *argv, env={"VELM_URL": secured.url, "VELM_USER": "admin"})
    err = run.err + capsys.readouterr().err
    assert run.code == 2 and needle in err
    assert PASSWORD not in run.out + err
    assert secured.requests == []


def test_password_never_printed_even_with_debug(secured: EngineSimulator) -> None:
    env = {"VELM_URL": secured.url, "VELM_USER": "admin", "VELM_PASSWORD": PASSWORD}
    for argv in (["--debug", "info"], ["--debug", "status", "nope"], ["--debug", "--json", "pipelines"]):
        run = velm(secured, *argv, env=env)
        assert PASSWORD not in run.out + run.err
    # Credentials written into the URL are shown redacted, on success and on failure alike.
    for url in (secured.url.replace("://", f"://admin:{PASSWORD}@"), f"http://admin:{PASSWORD}@127.0.0.1:9"):
        run = velm(secured, "info", env={"VELM_URL": url})
        assert run.code in (0, 5) and "***@" in run.out + run.err and PASSWORD not in run.out + run.err


@pytest.fixture
def spaced() -> Any:
    with EngineSimulator(users={"admin": "p w0rd"}) as engine:
        yield engine


@pytest.mark.parametrize(
    "url, password, code",
    [
        ("http://admin:p w0rd@{}", None, 0),  # shown by info itself
        ("http://admin:p\tw0rd@{}", None, 4),  # refused: in the engine's answer and the probe's error
        ("http://admin:p w0rd@127.0.0.1:9", None, 5),
        ("{}", "p\u20acss", 2),  # basic authentication sends only Latin-1: nothing is sent, nothing quoted
    ],
)
def test_secrets_with_blanks_or_any_character_never_shown(
    spaced: EngineSimulator, url: str, password: Optional[str], code: int
) -> None:
    env = {"VELM_URL": url.format(spaced.url.split("://")[1])}
    if password is not None:
        env.update(VELM_USER="admin", VELM_PASSWORD=password)
    secret = password or url.split(":")[2].split("@")[0]
    for argv in (["--probe-timeout", "1", "info"], ["--debug", "--json", "--probe-timeout", "1", "info"]):
        run = velm(spaced, *argv, env=env)
        shown = run.out + run.err
        assert run.code == code, shown
        assert not [form for form in (secret, quote(secret), quote(secret, safe="")) if form in shown], shown
    assert "Error" not in run.err.splitlines()[-1]  # one line that says what is wrong, not an exception's name


class BrokenPipe(io.StringIO):
    def write(self, text: str) -> int:
        raise BrokenPipeError(32, "Broken pipe")


def test_closed_or_broken_standard_output_is_one_error_line(engine: EngineSimulator) -> None:
    env = {**os.environ, "VELM_URL": engine.url}
    command = f"'{sys.executable}' -m quenlo.sdk.cli --json info >&-"
    closed = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env, timeout=60)
    stderr = io.StringIO()
    assert main(["--json", "info"], stdout=BrokenPipe(), stderr=stderr, environ=env) == 2
    for err in (closed.stderr, stderr.getvalue()):
        assert len(err.splitlines()) == 1 and err.startswith("velm: cannot write to standard output"), err
    assert closed.returncode == 2


@pytest.mark.parametrize("retries", ["0", "1"])
@pytest.mark.parametrize(
    "backlog_full, code, needle", [(False, 3, "did not answer in time"), (True, 5, "cannot reach")]
)
def test_a_silent_engine_times_out_and_an_unconnectable_one_is_unreachable(
    engine: EngineSimulator, retries: str, backlog_full: bool, code: int, needle: str
) -> None:
    # A socket that listens and never accepts: the kernel completes handshakes for it, so a request waits for
    # an answer that never comes (a read time-out), until its backlog is full and connections are never made
    # (a connect time-out, which requests raises as a kind of both ConnectionError and Timeout).
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(0 if backlog_full else 16)
        with contextlib.ExitStack() as fillers:
            if backlog_full:
                fillers.enter_context(socket.create_connection(server.getsockname(), timeout=2))
            url = "http://{}:{}".format(*server.getsockname())
            run = velm(engine, "--timeout-http", "0.3", "--retries", retries, "info", env={"VELM_URL": url})
    assert run.code == code and needle in run.err, run.err


def test_probe_reports_a_refusal_at_once_and_waits_for_a_late_engine_only_when_asked(secured: EngineSimulator) -> None:
    started = time.monotonic()
    env = {"VELM_URL": secured.url, "VELM_USER": "admin", "VELM_PASSWORD": "wrong"}
    run = velm(secured, "--probe-timeout", "30", "info", env=env)
    assert run.code == 4 and "401" in run.err and time.monotonic() - started < 10
    with socket.socket() as reserved:
        reserved.bind(("127.0.0.1", 0))
        url = "http://{}:{}".format(*reserved.getsockname())
    late = EngineSimulator(port=int(url.rsplit(":", 1)[1]))
    assert velm(late, "info", env={"VELM_URL": url}).code == 5  # not up: at once, without --wait-for-engine
    starter = threading.Timer(1.0, late.start)
    starter.start()
    try:
        run = velm(late, "--wait-for-engine", "30", "info", env={"VELM_URL": url})
    finally:
        starter.join()
        late.stop()
    assert run.code == 0 and "5.6.0" in run.out, run.err
    assert velm(late, "--wait-for-engine", "5", "--probe-timeout", "5", "info").code == 2


# -- commands: output and exit codes -------------------------------------------------------------------------------


def test_info_plain_and_json(engine: EngineSimulator) -> None:
    run = velm(engine, "info")
    assert run.code == 0 and "version:" in run.out and "5.6.0" in run.out
    assert velm(engine, "--json", "info").docs[0]["version"] == "5.6.0"


def test_pipelines_filters_on_the_wire(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "pipelines")
    assert run.code == 0 and "orders" in run.out and "customers" in run.out and "EDITED" in run.out
    run = velm(engine, "pipelines", "--json", "--filter", "ORD", "--label", "nightly")
    assert [(d["pipelineId"], d["status"]) for d in run.docs[0]] == [("orders", "EDITED")]
    assert ("filterText", "ORD") in engine.last_request.args and ("label", "nightly") in engine.last_request.args
    # An empty list is an empty array, not silence.
    assert velm(engine, "--json", "pipelines", "--filter", "none-such").out == "[]\n"


@pytest.mark.parametrize("scripted, code", [("RUNNING", 0), ("RUN_ERROR", 1), ("START_ERROR", 1)])
def test_status_exit_code_follows_the_status(engine: EngineSimulator, orders: str, scripted: str, code: int) -> None:
    engine.script_status("orders", [{"status": scripted, "message": "disk full"}])
    run = velm(engine, "status", "orders")
    assert run.code == code and scripted in run.out
    assert ("disk full" in run.err) == (code == 1)


def test_start_and_stop_without_waiting(engine: EngineSimulator, orders: str) -> None:
    engine.state.runs.configure("orders", batches=None)
    run = velm(engine, "--json", "start", "orders", "--param", "day=2024-01-01", "--param", "n=a=b")
    assert run.code == 0 and run.docs[-1]["status"] == "STARTING"
    start = engine.last_request
    assert start.path == "/rest/v1/pipeline/orders/start" and start.json() == {"day": "2024-01-01", "n": "a=b"}
    run = velm(engine, "stop", "orders", "--force")
    assert run.code == 0 and "orders: STOPPED" in run.out
    assert engine.last_request.path.endswith("/orders/forceStop")


def test_history_lists_runs(engine: EngineSimulator, orders: str) -> None:
    engine.state.runs.configure("orders", batch_interval=0, start_delay=0)
    engine.state.runs.start("orders")
    run = velm(engine, "history", "orders")
    assert run.code == 0 and "FINISHED" in run.out
    assert velm(engine, "--json", "history", "orders").docs[0][0]["status"] == "FINISHED"


def test_export_and_import_round_trip(engine: EngineSimulator, orders: str, tmp_path: Path) -> None:
    assert json.loads(velm(engine, "export", "orders").out)["definition"]["pipelineId"] == "orders"
    assert velm(engine, "export", "--all", "-o", str(tmp_path)).code == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["customers.json", "orders.json"]
    run = velm(engine, "import", str(tmp_path / "orders.json"), "--id", "orders-copy")
    assert run.code == 0 and "orders-copy" in run.out
    assert engine.state.pipelines.find("orders-copy") is not None
    # Importing over an existing pipeline is the engine's call: refused without --overwrite.
    assert velm(engine, "import", str(tmp_path / "orders.json")).code == 4
    assert velm(engine, "import", str(tmp_path / "orders.json"), "--overwrite").code == 0
    assert ("overwrite", "True") in engine.last_request.args


def test_import_of_a_zip_archive(engine: EngineSimulator, orders: str, tmp_path: Path) -> None:
    archive = tmp_path / "all.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("a.json", json.dumps(sample_pipeline("a", "a")))
        zf.writestr("b.json", "not json")
    run = velm(engine, "import", str(archive))
    assert run.code == 1 and "1 pipeline(s) imported" in run.out and "b.json" in run.err
    assert engine.state.pipelines.find("a") is not None


@pytest.mark.parametrize(
    "content, needle",
    [
        (None, "cannot read"),
        ("{not json", "neither a pipeline export"),
        ('{"definition": {}}', "--id"),
        ("[1, 2]", "not a pipeline export"),
        ("[" * 100_000, "nested too deeply"),
    ],
)
def test_import_refuses_bad_files_before_sending(
    engine: EngineSimulator, tmp_path: Path, content: Optional[str], needle: str
) -> None:
    path = tmp_path / "p.json"
    if content is not None:
        path.write_text(content)
    run = velm(engine, "import", str(path))
    assert run.code == 2 and needle in run.err
    assert engine.requests == []


def test_logs_filters_on_the_wire(engine: EngineSimulator) -> None:
    engine.state.log.add("ERROR", "runner", "batch failed", pipeline="orders")
    run = velm(engine, "logs", "--pipeline", "orders", "--severity", "ERROR")
    assert run.code == 0 and run.out.strip().endswith("ERROR [orders] runner - batch failed")
    assert ("pipeline", "orders") in engine.last_request.args and ("severity", "ERROR") in engine.last_request.args


def test_logs_follow_prints_new_entries_until_interrupted(engine: EngineSimulator) -> None:
    process = spawn(engine, "logs", "--follow", "--interval", "0.1")
    try:
        read_until(process.stdout, "Engine 5.6.0 started")
        engine.state.log.add("WARN", "runner", "a fresh entry")
        read_until(process.stdout, "a fresh entry")
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
        assert "Traceback" not in process.stderr.read()
    finally:
        process.kill()


def test_bundle_writes_the_archive(engine: EngineSimulator, tmp_path: Path) -> None:
    path = tmp_path / "bundle.zip"
    run = velm(engine, "--json", "bundle", "-g", "info", "-g", "configuration", "-o", str(path))
    assert run.code == 0 and ("generators", "info,configuration") in engine.last_request.args
    with zipfile.ZipFile(path) as archive:
        assert archive.namelist() == run.docs[0]["entries"] and archive.namelist()


def test_health_exits_1_on_a_red_check(engine: EngineSimulator) -> None:
    assert velm(engine, "health").code == 0
    report = {"categories": [{"name": "MACHINE", "checks": [{"name": "Free disk", "severity": "RED"}]}]}
    engine.inject_fault("GET", "/v1/system/health/report", body=report)
    run = velm(engine, "health")
    assert run.code == 1 and "Free disk" in run.err


# -- failures: one line, the right code --------------------------------------------------------------------------


def test_unreachable_engine_exits_5(engine: EngineSimulator) -> None:
    run = velm(engine, "info", env={"VELM_URL": "http://127.0.0.1:9"})
    assert run.code == 5 and "cannot reach the engine" in run.err and "Connection refused" in run.err


def test_refusal_is_one_line_and_json_gets_an_error_document(engine: EngineSimulator, orders: str) -> None:
    engine.inject_fault("POST", "/v1/pipeline/orders/start", status=400, body=error_body("bad\nparameter", "X1"))
    run = velm(engine, "--json", "start", "orders")
    assert run.code == 4 and len(run.err.splitlines()) == 1 and "400" in run.err
    assert run.docs[-1]["exitCode"] == 4


def test_debug_shows_the_traceback_of_an_expected_failure(engine: EngineSimulator) -> None:
    assert "Traceback" not in velm(engine, "status", "nope").err
    run = velm(engine, "--debug", "status", "nope")
    assert run.code == 4 and "Traceback" in run.err


@pytest.mark.parametrize(
    "argv, fault",
    [
        (["status", "nope"], None),
        (["start", "orders"], ("POST", "/v1/pipeline/orders/start", 409, "Pipeline 'orders' is already running")),
        (["info"], ("GET", "/v1/system/info", 401, "Authentication required")),
    ],
)
def test_refusal_carries_the_engine_message(
    engine: EngineSimulator, orders: str, argv: List[str], fault: Optional[Tuple[str, str, int, str]]
) -> None:
    if fault is not None:
        method, path, status, message = fault
        engine.inject_fault(method, path, status=status, body=error_body(message, "X"), count=None)
    run = velm(engine, "--probe-timeout", "1", *argv)
    assert run.code == 4
    assert (fault[3] if fault else "Pipeline 'nope' does not exist") in run.err


# -- waiting -------------------------------------------------------------------------------------------------------


def test_start_wait_plain_lines_and_final_counts(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "start", "orders", "--wait", "--interval", "0.05")
    assert run.code == 0, run.err
    lines = run.out.splitlines()
    assert lines[0].startswith("orders: STARTING (")
    assert len(lines) == len(set(lines))  # one line per status change
    assert lines[-1].startswith("orders: FINISHED after ")
    assert lines[-1].endswith("(3 batches, 30 records in, 30 out, 0 in error)")


def test_start_wait_json_events_then_the_final_record(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "--json", "start", "orders", "--wait", "--interval", "0.05")
    *events, final = run.docs
    assert run.code == 0 and final["status"] == "FINISHED" and final["record"]["pipelineId"] == "orders"
    assert events and all(e["event"] == "progress" and e["subject"] == "orders" for e in events)
    assert [e["polls"] for e in events] == sorted(e["polls"] for e in events)
    assert set(events[-1]) >= {"status", "elapsed", "remaining", "polls", "record", "counters"}


@pytest.mark.parametrize(
    "plan, script, code, needle",
    [
        ({"fail_after_batch": 1, "run_error": "Disk full"}, None, 1, "ended in RUN_ERROR: Disk full"),
        ({}, ["RUNNING", "STOPPED"], 1, "STOPPED"),
        ({"batches": None}, None, 3, "last status RUNNING"),
    ],
)
def test_start_wait_bad_outcomes(
    engine: EngineSimulator, orders: str, plan: Dict[str, Any], script: Optional[List[str]], code: int, needle: str
) -> None:
    engine.state.runs.configure("orders", **plan)
    if script:
        engine.script_status("orders", script)
    run = velm(engine, "start", "orders", "--wait", "--timeout", "1", "--interval", "0.05")
    assert run.code == code and needle in run.err and "Traceback" not in run.err


@pytest.mark.parametrize(
    "plan, argv, code, needle",
    [
        ({}, [], 0, "orders: FINISHED after"),
        ({"batches": None}, ["--until", "starting", "--until", "running"], 0, "orders: RUNNING after"),
        ({"fail_after_batch": 1, "run_error": "Disk full"}, [], 1, "ended in RUN_ERROR: Disk full"),
        ({"batches": None}, ["--timeout", "0.5"], 3, "last status RUNNING"),
    ],
)
def test_wait_reattaches_to_a_run_going(
    engine: EngineSimulator, orders: str, plan: Dict[str, Any], argv: List[str], code: int, needle: str
) -> None:
    engine.state.runs.configure("orders", **{"start_delay": 0, **plan})
    engine.state.runs.start("orders")
    run = velm(engine, "wait", "orders", "--interval", "0.05", *argv)
    assert run.code == code and needle in run.out + run.err, run.out + run.err
    assert [r.method for r in engine.requests if "/orders/" in r.path] == ["GET"] * (len(engine.requests) - 1)


def test_stop_wait(engine: EngineSimulator, orders: str) -> None:
    engine.state.runs.configure("orders", batches=None)
    engine.state.runs.start("orders")
    run = velm(engine, "stop", "orders", "--wait", "--interval", "0.05")
    assert run.code == 0 and run.out.splitlines()[-1].startswith("orders: STOPPED after")


def test_validate_valid_and_invalid(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "validate", "orders", "--interval", "0.05")
    assert run.code == 0 and "orders: VALID after" in run.out
    engine.state.pipelines.update("orders", {**sample_pipeline("orders", "orders")["definition"], "stages": []})
    run = velm(engine, "validate", "orders", "--interval", "0.05")
    assert run.code == 1 and "INVALID" in run.err and "The pipeline has no stages" in run.out


def test_preview_shows_records_per_stage(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "preview", "orders", "--batch-size", "2", "--interval", "0.05")
    assert run.code == 0, run.err
    assert "2 record(s)" in run.out and ("batchSize", "2") in engine.requests[1].args


def test_snapshot_waits_for_the_capture(engine: EngineSimulator, orders: str) -> None:
    run = velm(engine, "snapshot", "orders", "snap1", "--label", "before", "--interval", "0.05")
    assert run.code == 0 and "orders/snap1: captured after" in run.out
    assert ("snapshotLabel", "before") in engine.requests[1].args


def test_ctrl_c_stops_waiting_and_leaves_the_run_going(engine: EngineSimulator, orders: str) -> None:
    engine.state.runs.configure("orders", batches=None)
    process = spawn(engine, "start", "orders", "--wait", "--interval", "0.2")
    try:
        read_until(process.stdout, "RUNNING")
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
        err = process.stderr.read()
        assert "stopped waiting for orders" in err and "Traceback" not in err
    finally:
        process.kill()
    assert engine.state.runs.status("orders")["status"] == "RUNNING"


@pytest.mark.parametrize("plan, code", [({}, 0), ({"fail_after_batch": 1}, 1)])
def test_readme_ci_step_fails_the_job_on_a_bad_outcome(
    engine: EngineSimulator, plan: Dict[str, Any], code: int
) -> None:
    step = next(
        block for block in re.findall(r"```sh\n(.*?)```", README, flags=re.S) if "--wait" in block and "exit" in block
    )
    add_pipeline(engine, "nightly-load", **plan)
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"
    env = {**os.environ, "VELM_URL": engine.url, "PATH": path}
    # CI runners start their shells with -e: the step must report the outcome, not stop at the failing command.
    result = subprocess.run(["bash", "-e", "-c", step], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == code, result.stdout + result.stderr
    assert ("RUN_ERROR" in result.stdout) == (code != 0)  # the history lands in the job log
