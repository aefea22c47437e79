"""Secrets stay secret: no password or Authorization value in any log record or exception message, TLS
verification on by default, and the errors a caller may ship to another process survive the trip.
"""

from __future__ import annotations

import base64
import contextlib
import json
import logging
import multiprocessing
import pickle
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import traceback
from collections.abc import Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable
from urllib.parse import quote, quote_plus

import pytest
import requests
from requests.adapters import HTTPAdapter
from werkzeug.serving import make_server

from quenlo.sdk import exceptions, velm_api
from quenlo.sdk.constants import ENGINE_AUTHENTICATION_METHOD_FORM
from quenlo.sdk.exceptions import BadRequestError, InternalServerError, NotFoundError, hide_secrets, redact_url
from quenlo.sdk.simulator import EngineSimulator

USER, PASSWORD = "ann", "pw-Zq81-form"
URL_USER, URL_PASSWORD = "bob", "pw-Xk27-url"
NEW_PASSWORD = "pw-Rt55-new"
SECRETS = [PASSWORD, URL_PASSWORD, NEW_PASSWORD]


def authorization(user: str, password: str) -> str:
    return base64.b64encode(f"{user}:{password}".encode()).decode()


# Every form a secret could take on the way out: the passwords and the Authorization header values.
LEAKS = [
    *SECRETS,
    authorization(USER, PASSWORD),
    authorization(URL_USER, URL_PASSWORD),
    authorization(USER, NEW_PASSWORD),
    authorization(URL_USER, NEW_PASSWORD),
]


def leaked(text: str) -> list[str]:
    return [secret for secret in LEAKS if secret in text]


@pytest.fixture
def engine() -> Iterator[EngineSimulator]:
    with EngineSimulator(users={USER: PASSWORD, URL_USER: URL_PASSWORD}) as simulator:
        yield simulator


def url_with_credentials(url: str) -> str:
    return url.replace("http://", f"http://{URL_USER}:{URL_PASSWORD}@")


def form_client(url: str) -> velm_api.ApiClient:
    return velm_api.ApiClient(
        url, authentication_method=ENGINE_AUTHENTICATION_METHOD_FORM, username=USER, password=PASSWORD
    )


class Slow(HTTPAdapter):
    def send(self, request: requests.PreparedRequest, **kwargs: Any) -> requests.Response:  # type: ignore[override]
        kwargs["timeout"] = 0.2
        return super().send(request, **kwargs)


def failures(engine: EngineSimulator, client: velm_api.ApiClient) -> Iterator[tuple[str, Callable[[], Any]]]:
    """Every way an operation of ``client`` fails: each yields a name and the call that raises."""
    yield "400", lambda: (engine.inject_fault("GET", "/v1/system/info", status=400), client.get_velm_info())
    yield "500", lambda: (engine.inject_fault("GET", "/v1/system/info", status=500), client.get_velm_info())
    yield "404", lambda: client.get_pipeline_configuration("missing")
    yield "503", lambda: (engine.inject_fault("GET", "/v1/system/info", status=503), client.get_velm_info())
    yield (
        "delete 500",
        lambda: (engine.inject_fault("DELETE", "/v1/pipeline/*", status=500), client.delete_pipeline("x")),
    )
    yield "not json", lambda: (engine.inject_fault("GET", "/v1/system/info", not_json=True), client.get_velm_info())
    yield "bad path", lambda: client.get_pipeline_status("..")

    def slow() -> None:
        engine.inject_fault("GET", "/v1/system/info", delay=1.0)
        client.session.mount("http://", Slow())
        try:
            client.get_velm_info()
        finally:
            client.session.mount("http://", HTTPAdapter())

    yield "time-out", slow

    def refused() -> None:
        server_url = client.server_url
        with socket.socket() as bound:
            bound.bind(("127.0.0.1", 0))
            client.server_url = server_url.rsplit(":", 1)[0] + f":{bound.getsockname()[1]}"
            try:
                client.get_velm_info()
            finally:
                client.server_url = server_url

    yield "refused", refused

    def status_error() -> None:
        engine.script_status("p", [{"status": "RUN_ERROR", "message": "stage failed"}])
        client.get_pipeline_status("p").wait_for_status("FINISHED")

    yield "status error", status_error


@pytest.mark.parametrize("how", ["form", "url"])
def test_no_secret_in_any_log_record_or_exception(engine, caplog, how):
    caplog.set_level(logging.DEBUG)  # the root logger: ours, urllib3's, requests', everything
    client = form_client(engine.url) if how == "form" else velm_api.ApiClient(url_with_credentials(engine.url))
    assert engine.requests[-1].user == (USER if how == "form" else URL_USER)  # the credentials are in use

    messages: list[str] = []
    for name, call in failures(engine, client):
        with pytest.raises(Exception) as raised:  # noqa: PT011 - each kind is pinned in test_faults
            call()
        engine.clear_faults()
        text = f"{raised.value!s} {raised.value!r} {raised.value.__cause__!s} {raised.value.__context__!s}"
        messages.append(name)
        assert leaked(text) == [], (name, text)
        if how == "url" and isinstance(raised.value, requests.HTTPError):
            assert "://***@" in str(raised.value), name  # the URL is still named, without its credentials

    # Ordinary work with waits and their debug lines, a change of password and of credentials.
    client.create_pipeline("p1")
    engine.script_status("p2", ["STARTING", "FINISHED"])
    client.get_pipeline_status("p2").wait_for_status("FINISHED")
    user, password = (USER, PASSWORD) if how == "form" else (URL_USER, URL_PASSWORD)
    client.change_password({"id": user, "oldPassword": password, "newPassword": NEW_PASSWORD})
    client.set_user(user, NEW_PASSWORD)
    assert client.get_current_user()["user"] == user

    assert len(messages) == 10
    assert [r for r in caplog.records if r.name.startswith("urllib3")], "urllib3's debug lines were captured"
    for record in caplog.records:
        text = f"{record.getMessage()} {record.msg!r} {record.args!r} {record.exc_text or ''}"
        assert leaked(text) == [], (record.name, text)


def no_secret(error: BaseException, *secrets: str) -> None:
    """None of ``secrets`` in what a traceback prints of ``error`` and of its causes and contexts (their lines of
    source are the library's and the test's own), nor in their reprs."""
    text, linked = "", error
    while linked is not None:
        text += "".join(traceback.format_exception_only(type(linked), linked)) + f" {linked!r} {linked.args!r}"
        linked = linked.__cause__ or linked.__context__
    assert [secret for secret in secrets if secret in text] == [], text


@pytest.mark.parametrize(
    ("url", "proxy", "error"),
    [
        ("http://admin:s3cret@127.0.0.1:99999", None, requests.exceptions.InvalidURL),
        ("htp://admin:s3cret@{host}", None, requests.exceptions.InvalidSchema),
        ("http://admin:s3cret@", None, requests.exceptions.InvalidURL),
        ("admin:s3cret@{host}", None, requests.exceptions.InvalidSchema),
        ("admin:s3@cret@{host}", None, requests.exceptions.InvalidSchema),
        ("http://admin:s3%40cret@127.0.0.1:99999", None, requests.exceptions.InvalidURL),
        ("http://tok3n-s3cret@127.0.0.1:99999", None, requests.exceptions.InvalidURL),
        ("http://{host}", "http://u:s3cret@127.0.0.1:99999", requests.exceptions.InvalidURL),
        ("http://{host}", "u:s3cret@127.0.0.1:99999", requests.exceptions.InvalidURL),
        ("http://{host}", "environment", requests.exceptions.InvalidURL),
    ],
)
def test_requests_own_url_errors_hide_the_credentials(engine, monkeypatch, url, proxy, error):
    attributes = {"proxies": {"http": proxy}} if proxy and proxy != "environment" else {}
    if proxy == "environment":
        monkeypatch.setenv("HTTP_PROXY", "http://u:s3cret@127.0.0.1:99999")
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
    with pytest.raises(error) as raised:
        velm_api.ApiClient(url.format(host=f"127.0.0.1:{engine.port}"), session_attributes=attributes)
    no_secret(raised.value, "s3cret", "s3%40cret", "s3@cret", "cret@")
    assert "***@" in str(raised.value) or type(raised.value) is requests.exceptions.InvalidProxyURL
    assert raised.value.__context__ is None  # nor is requests' own error, which quotes it


def test_errors_without_secrets_are_left_as_requests_raised_them(engine):
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        with pytest.raises(requests.ConnectionError) as raised:
            velm_api.ApiClient(f"http://127.0.0.1:{bound.getsockname()[1]}")
    assert raised.value.request is not None and raised.value.__context__ is not None


class StrictResponse(requests.Response):
    """A response of the caller's own kind, which takes a redirect it may not follow for a failure."""

    def raise_for_status(self) -> None:
        if 300 <= self.status_code < 400:
            raise requests.HTTPError(f"{self.status_code} Unfollowed redirect for url: {self.url}", response=self)
        super().raise_for_status()


class StrictAdapter(HTTPAdapter):
    def build_response(self, req: requests.PreparedRequest, resp: Any) -> requests.Response:
        response = super().build_response(req, resp)
        response.__class__ = StrictResponse
        return response


def test_a_failure_raised_by_the_responses_own_check_hides_the_credentials(engine):
    client = velm_api.ApiClient(url_with_credentials(engine.url))
    client.session.mount("http://", StrictAdapter())
    engine.inject_fault("GET", "/v1/system/info", status=302)
    with pytest.raises(requests.HTTPError, match=r"^302 Unfollowed redirect for url: http://\*\*\*@") as raised:
        client.get_velm_info()
    no_secret(raised.value, URL_PASSWORD)


@pytest.mark.parametrize(
    "value", ["Bearer tok3n\n", "Bearer tok3n\r\nX-Evil: 1", " tok3n", b"tok3n\n", 3.5, "Bearer tok3n\u20ac"]
)
@pytest.mark.parametrize("when", ["constructor", "later"])
def test_a_header_that_cannot_be_sent_is_named_without_its_value(engine, value, when):
    with pytest.raises(requests.exceptions.InvalidHeader) as raised:
        if when == "constructor":
            velm_api.ApiClient(engine.url, "form", USER, PASSWORD, headers={"X-Token": value})
        client = form_client(engine.url)
        engine.clear_requests()
        client.session.headers["X-Token"] = value
        client.get_velm_info()
    assert isinstance(raised.value, ValueError) and "'X-Token'" in str(raised.value)
    no_secret(raised.value, "tok3n", "3.5")
    assert engine.requests == []


@pytest.mark.parametrize("verb", ["get", "post"])
@pytest.mark.parametrize(
    ("given", "error"),
    [
        ({"headers": {"X-Token": "Bearer tok3n\n"}}, requests.exceptions.InvalidHeader),
        ({"proxies": {"http": "http://u:s3cret@127.0.0.1:99999"}}, requests.exceptions.InvalidURL),
    ],
)
def test_a_secret_given_to_one_call_of_the_session_is_hidden(engine, verb, given, error):
    client = form_client(engine.url)
    with pytest.raises(error) as raised:
        getattr(client.session, verb)(engine.url + "/rest/v1/system/info", **given)
    no_secret(raised.value, "tok3n", "s3cret")


@pytest.mark.parametrize("how", ["form", "url", "bearer"])
@pytest.mark.parametrize("body", ["json message", "text", "not json"])
def test_an_engine_that_echoes_the_credentials_back_is_not_quoted(engine, how, body):
    """A refusal that quotes what the client sent shows neither the password nor the token it holds."""
    if how == "form":
        client, secret = form_client(engine.url), PASSWORD
    elif how == "url":
        client, secret = velm_api.ApiClient(url_with_credentials(engine.url)), URL_PASSWORD
    else:
        client, secret = form_client(engine.url), "tok3n-Vq02"
        client.session.auth = None
        client.session.headers["Authorization"] = f"Bearer {secret}"
    sent = f"Basic {authorization(USER, secret)}" if how == "form" else secret
    echo = f"refused {sent} (password {secret})"
    if body == "not json":
        engine.inject_fault("GET", "/v1/system/info", status=200, body=echo)
        expected: type[Exception] = requests.JSONDecodeError
    else:
        engine.inject_fault(
            "GET", "/v1/system/info", status=401, body={"message": echo} if body == "json message" else echo
        )
        expected = requests.HTTPError
    with pytest.raises(expected) as raised:
        client.get_velm_info()
    no_secret(raised.value, secret, authorization(USER, secret))
    assert "refused" in str(raised.value)  # the rest of the engine's words stay
    if body == "json message":
        assert secret not in raised.value.engine_message and "refused" in raised.value.engine_message


NOT_LATIN_1 = "pässwörd€"


@pytest.mark.parametrize("how", ["constructor", "username", "set_user", "in the url", "on the session"])
def test_credentials_basic_authentication_cannot_send_are_refused_unseen(engine, how):
    client = form_client(engine.url)
    engine.clear_requests()
    with pytest.raises(ValueError, match="username" if how == "username" else "password") as raised:
        if how in ("constructor", "username"):
            form_client_with(engine.url, *(("ädmin€", "pw") if how == "username" else (USER, NOT_LATIN_1)))
        elif how == "set_user":
            client.set_user(USER, NOT_LATIN_1)
        elif how == "in the url":
            velm_api.ApiClient(engine.url.replace("://", f"://{USER}:{NOT_LATIN_1}@"))
        else:
            client.session.auth = (USER, NOT_LATIN_1)
            client.get_velm_info()
    no_secret(raised.value, NOT_LATIN_1, "ä", "ö", "€", "%E2%82%AC")
    assert engine.requests == []
    if how == "set_user":
        assert client.session.auth == (USER, PASSWORD)  # the old credentials stay


@pytest.mark.parametrize("password", ["pässwörd", "ÿ", b"\xff\xfe"])
def test_latin_1_and_bytes_credentials_still_go(password):
    with EngineSimulator() as open_engine:
        form_client_with(open_engine.url, "ann", password)
        sent = open_engine.requests[-1].header("authorization")
    raw = password if isinstance(password, bytes) else password.encode("latin-1")
    assert sent == "Basic " + base64.b64encode(b"ann:" + raw).decode()


def form_client_with(url: str, username: Any, password: Any) -> velm_api.ApiClient:
    return velm_api.ApiClient(url, "form", username, password)


# -- TLS ----------------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificate(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-days",
            "1",
            "-subj",
            "/CN=127.0.0.1",
            "-addext",
            "subjectAltName=IP:127.0.0.1",
            "-keyout",
            str(key),
            "-out",
            str(cert),
        ],
        check=True,
        capture_output=True,
    )
    return cert, key


@pytest.fixture
def tls_engine(certificate: tuple[Path, Path]) -> Iterator[str]:
    """The simulator behind HTTPS with a self-signed certificate; yields its URL."""
    engine = EngineSimulator()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*map(str, certificate))
    server = make_server("127.0.0.1", 0, engine.wsgi_app, threaded=True, ssl_context=context)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield f"https://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("trust_env", [True, False])
def test_tls_certificates_are_verified_by_default(tls_engine, certificate, trust_env):
    with pytest.raises(requests.exceptions.SSLError):  # a kind of ConnectionError: not retried, raised at once
        velm_api.ApiClient(tls_engine, session_attributes={"trust_env": trust_env})
    # A CA bundle trusts the engine, whatever REQUESTS_CA_BUNDLE says, with or without the environment.
    trusted = velm_api.ApiClient(tls_engine, session_attributes={"verify": str(certificate[0]), "trust_env": trust_env})
    assert trusted.get_velm_info()["version"]


# -- errors that cross process boundaries --------------------------------------------------------------------


def raise_in_worker(url: str, kind: str) -> None:
    """Runs in a pool process: make a client there and let the error of ``kind`` leave the process."""
    client = velm_api.ApiClient(url)
    if kind == "400":
        client._get("/v1/fault/400")
    elif kind == "500":
        client._get("/v1/fault/500")
    elif kind == "404":
        client.get_pipeline_configuration("missing")
    else:
        client.get_pipeline_status(kind).wait_for_status("FINISHED")


@pytest.fixture(scope="module")
def pool() -> Iterator[Any]:
    # spawn: a fresh interpreter, as on the platforms without fork; nothing is inherited but what is pickled.
    with multiprocessing.get_context("spawn").Pool(1) as workers:
        yield workers


@pytest.mark.parametrize(
    ("kind", "error"),
    [
        ("400", BadRequestError),
        ("500", InternalServerError),
        ("404", NotFoundError),
        ("run-error", velm_api.RunError),
        ("start-error", velm_api.StartError),
    ],
)
def test_errors_survive_a_multiprocessing_pool_round_trip(pool, kind, error):
    with EngineSimulator() as engine:
        engine.inject_fault("GET", "/v1/fault/400", status=400)
        engine.inject_fault("GET", "/v1/fault/500", status=500)
        engine.script_status("run-error", [{"status": "RUN_ERROR", "message": "disk full"}])
        engine.script_status("start-error", [{"status": "START_ERROR", "message": None, "extra": [1, 2]}])
        with pytest.raises(error) as raised:
            pool.apply(raise_in_worker, (engine.url, kind))
    crossed = raised.value
    assert type(crossed) is error
    if isinstance(crossed, velm_api.StatusError):
        record = {"run-error": {"status": "RUN_ERROR", "message": "disk full"}}.get(kind)
        if record:
            assert (crossed.message, crossed.response["status"]) == ("disk full", "RUN_ERROR")
        else:
            assert crossed.message is None and crossed.response["extra"] == [1, 2]
        assert crossed.pipeline_id == kind and str(crossed).startswith(f"Pipeline {kind} is in status ")
    else:
        assert crossed.response.status_code == int(kind)  # the engine's answer crossed too
        assert str(crossed).startswith(kind) and "/rest/v1/" in str(crossed)
        assert crossed.status_code == int(kind) and crossed.response.json()["error"]
        assert crossed.engine_message == crossed.response.json()["error"]["message"]
        assert crossed.method == "GET" and crossed.url.startswith("http://127.0.0.1")


@pytest.mark.parametrize("password", ["p w0rd", "p\tw0rd", "a@b c"])
def test_a_password_with_white_space_is_redacted(password):
    # requests accepts such a URL, and the client then shows it in its repr and in what the probe reports.
    with EngineSimulator(users={"admin": password}) as engine:
        url = engine.url.replace("://", f"://admin:{password}@")
        shown = [repr(velm_api.ApiClient(url)), redact_url(f"GET {url}/rest: refused")]
        engine.inject_fault("GET", "/v1/system/info", body={"build": "no version"}, count=None)
        with pytest.raises(TimeoutError) as raised:
            velm_api.ApiClient(url, probe_timeout_sec=0.3)
        shown.append(str(raised.value))
    for text in shown:
        assert "://***@127.0.0.1" in text and password not in text, text


# A password with each character a spelling treats apart: a quote, a backslash, a tab, a slash, an HTML
# character, a space (a form writes "+"), non-ASCII letters (all Latin-1, which basic authentication sends).
ODD = 'pä"ß\\w\t/<d e'
_JSON = json.dumps(ODD, ensure_ascii=False)[1:-1]
_ENGINE_JSON = json.dumps(ODD)[1:-1]  # how the engine writes it: non-ASCII as \u escapes
SPELLINGS = {
    "plain": ODD,
    "json": _JSON,
    "engine json": _ENGINE_JSON,
    "json, upper hex, escaped slash": re.sub(r"(?<=\\u)[0-9a-f]{4}", lambda m: m.group().upper(), _ENGINE_JSON).replace(
        "/", "\\/"
    ),
    "html-safe json": _ENGINE_JSON.replace("<", "\\u003c"),
    "percent": quote(ODD, safe=""),
    "percent, lower hex": re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), quote(ODD, safe="")),
    "form": quote_plus(ODD),
}


@pytest.fixture(scope="module")
def open_engine() -> Iterator[EngineSimulator]:
    with EngineSimulator() as simulator:  # it takes any credentials: the client sends ODD all the same
        yield simulator


def shown_by(engine: EngineSimulator, place: str, spelled: str, caplog: pytest.LogCaptureFixture) -> str:
    """What the library shows when the engine echoes ``spelled`` back in ``place``."""
    if place == "hide_secrets":  # what the command line shows goes through it
        return hide_secrets(f"refused {spelled}.", [ODD])
    client = velm_api.ApiClient(engine.url)
    client.set_user(USER, ODD)
    if place == "wait's debug log":  # a preview's wait logs each answer's body
        engine.inject_fault(
            "GET", "/v1/pipeline/p/preview/run/status", body=f'{{"status": "FINISHED", "m": "refused {spelled}."}}'
        )
        # Some spellings are not JSON inside a string: the wait's error comes after the line is logged.
        with caplog.at_level(logging.DEBUG, "quenlo.sdk.velm_api"), contextlib.suppress(ValueError):
            velm_api.PreviewCommand(client, None, "p", "run").wait_for_finished(timeout_sec=5)
        return "".join(record.getMessage() for record in caplog.records if record.msg == "response.content: %s")
    status, body = {
        "error message": (401, f"refused {spelled}."),
        "engine message": (401, {"error": {"message": f"refused {spelled}."}}),
        "body not json": (200, f"refused {spelled}."),
    }[place]
    engine.inject_fault("GET", "/v1/system/info", status=status, body=body)
    with pytest.raises(ValueError if status == 200 else requests.HTTPError) as raised:
        client.get_velm_info()
    no_secret(raised.value, spelled)
    return f"{raised.value} {getattr(raised.value, 'engine_message', '')} {getattr(raised.value, 'doc', '')}"


@pytest.mark.parametrize(
    "place", ["error message", "engine message", "body not json", "wait's debug log", "hide_secrets"]
)
@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_every_spelling_of_a_secret_is_hidden_everywhere_it_is_shown(open_engine, caplog, place, spelling):
    spelled = SPELLINGS[spelling]
    shown = shown_by(open_engine, place, spelled, caplog)
    assert spelled not in shown and "refused ***." in shown, shown


# Spellings mixed character by character, as a JSON writer that escapes only some characters or a URL encoder
# that keeps some writes them; secrets that overlap; short secrets, hidden only where they stand alone.
@pytest.mark.parametrize(
    "secrets, text, shown",
    [
        (["pé\u2028x-1"], '{"m": "pé\\u2028x-1"}', '{"m": "***"}'),
        (["a\tb-pw"], "a\\u0009b-pw!", "***!"),
        (["p a$wd"], "u:p%20a$wd@h", "u:***@h"),
        (["p/a/wd"], "p%2fa%2Fwd", "***"),
        (["\U0001f600pw!"], "\\ud83d\\uDE00pw!", "***"),
        (["abcd-1", "d-1xyz"], "[abcd-1xyz]", "[***]"),
        (["e"], "The engine refused 'e'.", "The engine refused '***'."),
        (["er"], "Server error: er", "Server error: ***"),
        (["", "x"], "max", "max"),
        (["", "pw12"], "a pw12", "a ***"),
        (["p w0rd"], "a p\n\t w0rd.", "a ***."),
        (["abc"], "abcd abc", "abcd ***"),
        (["pw"], "a\\npw, %0apw", "a\\n***, %0a***"),
        (["aaaa"], "aaaaa!", "***!"),
        (["abcdefgh", "cdef"], "abcdefgh!", "***!"),
    ],
)
def test_hide_secrets_hides_mixed_and_overlapping_spellings_and_spares_words(
    secrets: list[str], text: str, shown: str
) -> None:
    assert hide_secrets(text, secrets) == shown


# An echoed password that the excerpt of a body cuts through: hidden before the cut, no start of it shown.
@pytest.mark.parametrize("status, offset", [(200, 75), (401, 495)])
def test_a_password_cut_by_an_excerpt_shows_no_start(open_engine, status: int, offset: int) -> None:
    client = velm_api.ApiClient(open_engine.url)
    client.set_user(USER, PASSWORD)
    open_engine.inject_fault("GET", "/v1/system/info", status=status, body="x" * offset + PASSWORD + " end")
    with pytest.raises(ValueError if status == 200 else requests.HTTPError) as raised:
        client.get_velm_info()
    assert PASSWORD[:4] not in str(raised.value), raised.value


def test_hide_secrets_reads_a_long_run_of_blanks_once() -> None:
    started = time.perf_counter()
    assert hide_secrets(" " * 50_000 + "pw!", [" pw!"]) == "***"
    assert time.perf_counter() - started < 2  # rescanning the run from each of its blanks takes over 20 s


# A wait's debug log: the bytes received unless the password shows, then hidden in the body's own charset.
FINISHED = '{"status": "FINISHED", "m": "%s"}'


@pytest.mark.parametrize(
    "body, charset, logged",
    [
        ((FINISHED % "\xff x").encode("latin-1"), None, (FINISHED % "\xff x").encode("latin-1")),
        ((FINISHED % PASSWORD).encode(), None, (FINISHED % "***").encode()),
        ((FINISHED % f"\xff {PASSWORD}").encode("latin-1"), "latin-1", (FINISHED % "\xff ***").encode("latin-1")),
        ((FINISHED % PASSWORD).encode("utf-16"), "utf-16", (FINISHED % "***").encode("utf-16")),
        (f"x {PASSWORD}", None, "x ***"),
    ],
)
def test_a_waits_debug_log_hides_only_the_password(open_engine, caplog, body, charset, logged):
    if isinstance(body, str):  # a stand-in's text body: no engine sends one
        request = SimpleNamespace(headers={"Authorization": "Basic " + authorization(USER, PASSWORD)})
        assert exceptions.logged_content(SimpleNamespace(content=body, request=request)) == logged
        return
    client = velm_api.ApiClient(open_engine.url)
    client.set_user(USER, PASSWORD)
    headers = {"Content-Type": f"application/json; charset={charset}"} if charset else None
    open_engine.inject_fault("GET", "/v1/pipeline/p/preview/run/status", body=body, headers=headers)
    caplog.set_level(logging.DEBUG, logger="quenlo.sdk.velm_api")
    with contextlib.suppress(ValueError):  # the body that does not decode
        velm_api.PreviewCommand(client, None, "p", "run").wait_for_finished(timeout_sec=5)
    assert [r.args[0] for r in caplog.records if r.msg == "response.content: %s"][0] == logged


# A body that is not JSON: the position, line and column the decoder gives the body received, pickled too.
def test_a_json_errors_position_is_the_bodys_received(open_engine) -> None:
    client = velm_api.ApiClient(open_engine.url)
    client.set_user(USER, PASSWORD)
    body = f'{{"a": "{PASSWORD}",\n "b": {PASSWORD}}}'
    open_engine.inject_fault("GET", "/v1/system/info", status=200, body=body)
    with pytest.raises(requests.JSONDecodeError) as raised:
        client.get_velm_info()
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(body)
    for error in (raised.value, pickle.loads(pickle.dumps(raised.value))):
        assert (error.pos, error.lineno, error.colno) == (expected.value.pos, 2, expected.value.colno)
        assert str(error) == str(raised.value) and PASSWORD not in str(error) + error.doc
