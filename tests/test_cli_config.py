"""How velm is set up: TLS trust and client certificates (exit 7 when no retry fixes it, 2 when it shows before
any request), options, the --debug request log, Ctrl-C while starting, secrets in every spelling and mode, and the
HTTP time-out pair; against the simulator over HTTP and HTTPS."""

from __future__ import annotations

import io
import json
import math
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple
from urllib.parse import quote

import pytest
import trustme
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat
from test_cli_terminal import ANSI, in_terminal

from quenlo.sdk.cli import EXIT_CODES, main
from quenlo.sdk.cli._app import EPILOG
from quenlo.sdk.cli._errors import RANKING, kind_of
from quenlo.sdk.simulator import EngineSimulator, sample_pipeline

ROOT = Path(__file__).resolve().parent.parent


def velm(*argv: str, **env: str) -> Tuple[int, str, str, float]:
    stdout, stderr, started = io.StringIO(), io.StringIO(), time.monotonic()
    code = main(list(argv), stdout=stdout, stderr=stderr, environ=env)
    return code, stdout.getvalue(), stderr.getvalue(), time.monotonic() - started


def test_the_help_the_readme_and_the_docs_rank_every_exit_code_alike() -> None:
    assert sorted(RANKING) == sorted(entry.code for entry in EXIT_CODES)
    words = ", ".join(f"{code} {kind_of(code)}" for code in RANKING)
    assert words.replace(", ", ", then ") + "." in " ".join(EPILOG.split())
    assert f"worst first: {words} (" in " ".join((ROOT / "README.md").read_text().split())
    docs = " ".join((ROOT / "docs/exit-codes.md").read_text().split())
    assert ", ".join(map(str, RANKING)) + " (`velm --help`" in docs


@pytest.fixture(scope="module")
def tls(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Dict[str, str]]:
    """An engine that requires a client certificate of its CA; its files, and files that cannot serve."""
    folder, other = tmp_path_factory.mktemp("tls"), trustme.CA()
    with EngineSimulator(tls=True, tls_client_ca=True) as engine:
        paths = {"url": engine.url, "ca": engine.ca_bundle, "cert": engine.client_cert[0], "key": engine.client_cert[1]}
        paths.update({name: str(folder / name) for name in ("other-ca", "stranger", "empty", "binary")})
        Path(paths["binary"]).write_bytes(b"0\x82\x01\xff" * 64)  # DER, not PEM
        key = serialization.load_pem_private_key(Path(paths["key"]).read_bytes(), None)
        locked = serialization.BestAvailableEncryption(b"passphrase")
        paths["locked"] = str(folder / "locked")
        Path(paths["locked"]).write_bytes(key.private_bytes(Encoding.PEM, PrivateFormat.PKCS8, locked))
        other.cert_pem.write_to_path(paths["other-ca"])
        other.issue_cert("stranger@example").private_key_and_cert_chain_pem.write_to_path(paths["stranger"])
        Path(paths["empty"]).write_text("no certificate here\n")
        yield paths  # type: ignore[misc]


OK = ["--cert", "{cert}", "--key", "{key}"]


@pytest.mark.parametrize(
    "argv, env, code, needle",
    [
        (OK, {"VELM_CA_BUNDLE": "{ca}"}, 0, ""),
        ([], {"VELM_CA_BUNDLE": "{ca}", "VELM_CERT": "{cert}", "VELM_KEY": "{key}"}, 0, ""),
        ([*OK, "--ca-bundle", "{ca}"], {"VELM_CERT": "{stranger}", "VELM_CA_BUNDLE": "{empty}"}, 0, ""),
        ([*OK, "--insecure"], {"VELM_CA_BUNDLE": "{other-ca}"}, 0, "warning: --insecure"),
        ([], {"VELM_CA_BUNDLE": "{ca}"}, 7, "client certificate"),
        (["--cert", "{stranger}"], {"VELM_CA_BUNDLE": "{ca}"}, 7, "client certificate"),
        (["--cert", "{empty}"], {"VELM_CA_BUNDLE": "{ca}"}, 7, "the client certificate or its key cannot be used"),
        ([*OK, "--ca-bundle", "{other-ca}"], {}, 7, "certificate verify failed"),
        (OK, {"VELM_CA_BUNDLE": "{other-ca}"}, 7, "; --ca-bundle FILE or VELM_CA_BUNDLE names the CA to trust"),
        ([*OK, "--insecure", "--quiet"], {}, 0, "warning: --insecure"),
        (["--ca-bundle", "{empty}"], {}, 7, "the CA bundle holds no certificate"),
        (["--insecure", "--ca-bundle", "{ca}"], {}, 2, "--insecure skips the check --ca-bundle is for"),
        (["--key", "{key}"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--key needs a client certificate"),
        (["--cert", "/no/cert"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--cert names a client certificate that does not"),
        (["--cert", "{cert}", "--key", "/no/key"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--key names a key that does not"),
        ([], {"VELM_CA_BUNDLE": "/no/ca"}, 2, "VELM_CA_BUNDLE names a CA bundle that does not exist"),
        (OK, {"REQUESTS_CA_BUNDLE": "/no/ca"}, 2, "REQUESTS_CA_BUNDLE names a CA bundle that does not exist"),
        (OK, {"REQUESTS_CA_BUNDLE": "", "CURL_CA_BUNDLE": "/no/ca"}, 2, "CURL_CA_BUNDLE names a CA bundle"),
        (["--cert", "/tmp", "--key", "{key}"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--cert names a folder"),
        (["--cert", "{cert}"], {"VELM_CA_BUNDLE": "{ca}", "VELM_KEY": "/tmp"}, 2, "VELM_KEY names a folder"),
        (["--cert", "{cert}", "--key", "{binary}"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--key names a file that is not"),
        (["--cert", "{binary}"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--cert names a file that is not PEM"),
        (["--cert", "{cert}", "--key", "{locked}"], {"VELM_CA_BUNDLE": "{ca}"}, 2, "--key names an encrypted key"),
    ],
)
def test_certificates_and_their_failures(
    tls: Dict[str, str], monkeypatch: Any, argv: List[str], env: Dict[str, str], code: int, needle: str
) -> None:
    env = {name: value.format(**tls) for name, value in env.items()}
    for name, value in env.items():  # requests reads the process's environment
        monkeypatch.setenv(name, value)
    got, _, err, _ = velm(*[arg.format(**tls) for arg in argv], "info", VELM_URL=tls["url"], **env)
    assert got == code and needle in err and "/no/" not in err and len(err.splitlines()) == bool(needle), err


def test_the_simulator_shells_client_certificate_opens_its_engine() -> None:
    command = [sys.executable, "-m", "quenlo.sdk.simulator", "--tls", "--tls-client-ca"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as shell:
        lines = [shell.stdout.readline().split() for _ in range(3)]  # type: ignore[union-attr]
        velm_info = [str(Path(sys.executable).parent / "velm"), "info", "--url", lines[0][4], "--ca-bundle"]
        velm_info.append(lines[1][-1])
        refused = subprocess.run(velm_info, capture_output=True, text=True, timeout=60)
        cert = ["--cert", lines[2][-2], "--key", lines[2][-1]]
        given = subprocess.run([*velm_info, *cert], capture_output=True, text=True, timeout=60)
        shell.terminate()
    assert refused.returncode == 7 and "client certificate" in refused.stderr and "--cert" in refused.stderr
    assert given.returncode == 0 and "5.6.0" in given.stdout, given.stderr


@pytest.mark.parametrize(
    "argv, code, needle",
    [
        (["--bogus=s3cret", "x", "info"], 2, "unrecognized option --bogus (see: velm --help)"),
        (["wait", "--until", "FINISHED", "orders", "--interval", "0.05"], 0, "orders: FINISHED after"),
        (["wait", "orders", "--until", "running,Finished", "--until", "STOPPED"], 0, "orders: RUNNING after"),
        (["wait", "orders", "--until", " running, Finished"], 0, "orders: RUNNING after"),
        (["wait", "orders", "--until", "FINSHED"], 2, "'FINSHED' is not a pipeline status"),
        (["--timeout-http", "1,2,3", "info"], 2, "invalid time-out value"),
        (["--timeout-http", "3e6", "info"], 2, "invalid time-out value"),
        (["--timeout-http", "1,3e6", "info"], 2, "invalid time-out value"),
        (["http://admin:s3cret@127.0.0.1:9", "info"], 2, "invalid choice: 'http://***@127.0.0.1:9'"),
        (["--json", "http://admin:s3cret%21@h", "info"], 2, '"kind": "usage"'),
        (["--user", "admin", "--password-file", os.devnull, "info"], 2, "is empty"),
        (["--url", "http://admin:s3cret€@127.0.0.1:9", "info"], 2, "password in the engine URL (--url or VELM_URL)"),
        (["--url", f"http://admin:{quote('s3cret€')}@127.0.0.1:9", "info"], 2, "password in the engine URL"),
    ],
)
def test_options_take_their_values_and_name_what_is_wrong(
    engine: EngineSimulator, orders: str, argv: List[str], code: int, needle: str
) -> None:
    got, out, err, _ = velm(*argv, VELM_URL=engine.url)
    assert got == code and needle in out + err and "s3cret" not in out + err, out + err
    assert code == 0 or not [r for r in engine.requests if "/pipeline/" in r.path]


def test_requests_ca_bundle_is_no_matter_for_an_http_engine(engine: EngineSimulator, monkeypatch: Any) -> None:
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", "/no/ca")
    assert velm("info", VELM_URL=engine.url)[:3:2] == (0, "")


@pytest.mark.parametrize("content", ["\n", "\r\n"])
def test_a_password_file_of_a_line_end_alone_is_empty(tmp_path: Path, content: str) -> None:
    (tmp_path / "pw").write_bytes(content.encode())
    code, _, err, _ = velm(
        "--user", "u", "--password-file", str(tmp_path / "pw"), "info", VELM_URL="http://127.0.0.1:9"
    )
    assert code == 2 and "is empty" in err, err


@pytest.fixture
def orders(engine: EngineSimulator) -> str:
    engine.state.pipelines.import_pipeline("orders", sample_pipeline("orders", "orders"))
    engine.state.runs.configure("orders", batches=None)
    engine.state.runs.start("orders")
    engine.script_status("orders", ["RUNNING", "FINISHED"])
    return "orders"


def test_debug_logs_each_request_with_its_status_and_time(engine: EngineSimulator, orders: str) -> None:
    _, _, err, _ = velm("--debug", "status", "orders", VELM_URL=engine.url.replace("://", "://admin:pw-in-url@"))
    logged = re.findall(
        r"quenlo\.sdk\.velm_api DEBUG GET http://\*\*\*@\S+/rest(\S+): (.+) in \d+\.\d{3} s$", err, re.M
    )
    assert logged == [("/v1/system/info", "200 OK"), ("/v1/pipeline/orders/status?rev=0", "200 OK")], err
    _, _, err, _ = velm("--debug", "info", VELM_URL="http://127.0.0.1:9")
    assert "pw-in-url" not in err and re.search(r"DEBUG GET http://127.0.0.1:9/rest/v1/system/info: no answer", err)


# The second is imported as the extension loads.
@pytest.mark.parametrize("module", ["quenlo.sdk.cli._errors", "quenlo.sdk._client"])
def test_ctrl_c_while_velm_is_still_importing_is_one_line_and_exit_130(module: str) -> None:
    # As the velm script does; a sign of life once main() imports the module, then a pause for Ctrl-C to end.
    code = (
        "import sys, time\nfrom quenlo.sdk.cli import main\nclass Go:\n def find_spec(self, name, *args):\n"
        f"  if name == {module!r}: sys.meta_path.remove(self); print('go', flush=True); time.sleep(60)\n"
        "sys.meta_path.insert(0, Go())\nsys.exit(main())"
    )
    argv = [sys.executable, "-c", code, "--url", "http://127.0.0.1:9", "--wait-for-engine", "30", "info"]
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        assert process.stdout.readline() == "go\n"  # type: ignore[union-attr]
        process.send_signal(signal.SIGINT)
        assert (process.wait(timeout=60), process.stderr.read()) == (130, "velm: interrupted\n")  # type: ignore[union-attr]


def test_ctrl_c_is_guarded_from_velms_first_import_and_ignored_once_the_command_has_ended() -> None:
    code = (
        "import os, signal, sys\nbefore = {*sys.modules, '__future__', 'quenlo', 'quenlo.sdk', 'quenlo.sdk.cli'}\n"
        "from quenlo.sdk.cli import main\nprint(sorted(set(sys.modules) - before))\n"
        "code = main()\nos.kill(os.getpid(), signal.SIGINT)\nsys.exit(code)"
    )
    done = subprocess.run([sys.executable, "-c", code, "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.splitlines()[0], done.stderr) == (0, "[]", "")


PASSWORD = 'p"w\\/x y'
SPELLINGS = (PASSWORD, json.dumps(PASSWORD)[1:-1], quote(PASSWORD, safe=""), quote(PASSWORD))


@pytest.mark.parametrize("mode", ["plain", "--json", "--debug", "terminal"])
@pytest.mark.parametrize("command", [["status", "orders"], ["pipelines"]])
def test_no_output_shows_the_password_in_any_spelling(tmp_path: Path, mode: str, command: List[str]) -> None:
    shown_by_engine = " ".join([*SPELLINGS, json.dumps(PASSWORD)])  # in the title and the status message
    (tmp_path / "pw").write_text(PASSWORD)
    argv, env = [*command, "--password-file", str(tmp_path / "pw")], {"VELM_USER": "admin"}
    with EngineSimulator(users={"admin": PASSWORD}) as engine:
        engine.state.pipelines.import_pipeline("orders", sample_pipeline(f"title {shown_by_engine}", "orders"))
        engine.script_status("orders", [{"status": "RUN_ERROR", "message": f"login {shown_by_engine}"}] * 9)
        if mode == "terminal":
            code, shown = in_terminal(argv, {"VELM_URL": engine.url, **env})
        else:
            code, out, err, _ = velm(*argv, *([] if mode == "plain" else [mode]), VELM_URL=engine.url, **env)
            shown = out + err
    assert code == (1 if command[0] == "status" else 0) and "***" in shown, shown
    assert [form for form in SPELLINGS if form in ANSI.sub("", shown)] == [] and 'p\\"w' not in shown, shown


@pytest.mark.parametrize(
    "argv, low, high",
    [
        (["--timeout-http", "2.5,0.4", "status", "orders"], 0.3, 1.5),  # the read time-out is the second part
        (["--timeout-http", "0.4,1.2", "status", "orders"], 1.1, 2.0),
        (["--timeout-http", "1,8", "wait", "orders", "--timeout", "1"], 0.9, 2.0),  # each part cut to the wait
    ],
)
def test_the_http_time_out_pair(engine: EngineSimulator, orders: str, argv: List[str], low: float, high: float) -> None:
    engine.inject_fault("GET", "/v1/pipeline/orders/status*", count=None, delay=math.inf)
    code, _, err, seconds = velm(*argv, VELM_URL=engine.url)
    # A wait whose every status read went unanswered ends as an engine unavailable (5), a single read as 3.
    assert code == (5 if "wait" in argv else 3) and low < seconds < high, (err, seconds)


@pytest.mark.parametrize(
    "password, in_url",
    [("1", False), ("e", False), ("true", False), ("p@ss:w/rd %x", True), ("0", True), ("pässwort", False)],
)
@pytest.mark.parametrize("command", [["--json", "status", "orders"], ["--json", "pipelines"], ["export", "orders"]])
def test_a_hidden_password_leaves_json_whole_and_is_hidden_as_the_url_decodes_it(
    password: str, in_url: bool, command: List[str]
) -> None:
    with EngineSimulator(users={"admin": password}) as engine:
        engine.state.pipelines.import_pipeline("orders", sample_pipeline(f"title {password}", "orders"))
        engine.script_status("orders", [{"status": "RUNNING", "message": f"title {password}"}] * 3)
        if in_url:
            url, env = engine.url.replace("://", f"://admin:{quote(password, safe='')}@"), {}
        else:
            url, env = engine.url, {"VELM_USER": "admin", "VELM_PASSWORD": password}
        code, out, err, _ = velm(*command, VELM_URL=url, **env)
    assert code == 0, err
    docs = json.loads(out) if command[0] == "export" else [json.loads(line) for line in out.splitlines()]
    assert docs and "***" in out and f"title {password}" not in out, out


@pytest.mark.parametrize("command", [["logs", "--pipeline", "orders"], ["status", "orders"], ["--json", "logs"]])
def test_a_password_with_blanks_is_hidden_where_a_line_folds_them(command: List[str]) -> None:
    password = "tab\there\n  and there"
    with EngineSimulator(users={"admin": password}) as engine:
        engine.state.pipelines.import_pipeline("orders", sample_pipeline("orders", "orders"))
        engine.state.runs.configure("orders", batches=1, start_delay=0, fail_after_batch=0, run_error=f"[{password}]")
        env = {"VELM_URL": engine.url, "VELM_USER": "admin", "VELM_PASSWORD": password}
        velm("start", "orders", "--wait", **env)
        _, out, err, _ = velm(*command, **env)
    assert "[***]" in out + err and "here" not in out + err, out + err
