"""Connection settings from flags and the environment, the password, and the client they make."""

from __future__ import annotations

import contextlib
import getpass
import math
import os
import re
import sys
import time
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple, Union
from urllib.parse import quote, unquote, urlsplit

from ..constants import ENGINE_AUTHENTICATION_METHOD_FORM
from ._errors import Failure, UsageError, describe

ENV_URL = "VELM_URL"
ENV_USER = "VELM_USER"
ENV_PASSWORD = "VELM_PASSWORD"
ENV_CA_BUNDLE = "VELM_CA_BUNDLE"
ENV_CERT = "VELM_CERT"
ENV_KEY = "VELM_KEY"
# The variables requests itself reads for the CA bundle of https:// URLs, in its order.
REQUESTS_CA_VARIABLES = ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


# The most seconds an option takes (about 31 years): much further on, sleeps and socket time-outs overflow.
MAX_SECONDS = 1e9


def seconds(text: str) -> float:
    """A number of seconds for an option: finite, above 0, at most ``MAX_SECONDS`` (``nan`` and ``inf`` refused)."""
    value = float(text)
    if not (math.isfinite(value) and 0 < value <= MAX_SECONDS):
        raise ValueError(text)
    return value


# The time-out of each HTTP request when --timeout-http is not given: no command hangs on a silent engine.
DEFAULT_HTTP_TIMEOUT = 30.0


def http_timeout(text: str) -> Union[None, float, Tuple[float, float]]:
    """``--timeout-http``: seconds, or ``CONNECT,READ`` seconds; ``0`` is no time-out at all."""
    parts = text.split(",")
    if len(parts) == 1 and float(text) == 0:
        return None
    if len(parts) > 2:
        raise ValueError(text)
    from .._client import _LONGEST_TIMEOUT

    values = tuple(seconds(part) for part in parts)
    if max(values) > _LONGEST_TIMEOUT:  # what the client takes
        raise ValueError(text)
    return values[0] if len(values) == 1 else (values[0], values[1])


_AUTHORITY = re.compile(r"^(?:[A-Za-z][A-Za-z0-9+.-]*://)?([^/?#]*)")


def display_url(url: str) -> str:
    """``url`` with its ``user:password@`` part, if any, shown as ``***@`` (blanks in the password included)."""
    parts = urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return parts._replace(netloc="***@" + parts.netloc.rpartition("@")[2]).geturl()


def secrets_in(url: Optional[str], password: Optional[str]) -> List[str]:
    """The texts that must never be printed: the password, and the credentials written into ``url``, as given
    and as they appear once percent-encoded. Longest first, so a longer one is hidden whole."""
    found = {password} if password else set()
    userinfo = _AUTHORITY.match(url or "").group(1).rpartition("@")[0]  # type: ignore[union-attr]
    if userinfo:
        # requests sends them percent-decoded, and an engine that echoes them does so decoded too.
        found.update((userinfo, userinfo.partition(":")[2], unquote(userinfo), unquote(userinfo.partition(":")[2])))
    found.update([quote(text, safe="") for text in found] + [quote(text, safe=":") for text in found])
    return sorted((text for text in found if text), key=len, reverse=True)


def check_url(url: str) -> None:
    """Refuse an engine URL requests cannot use, before any request, quoting none of it (it may hold a password)."""
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 - reading it checks the port
    except ValueError:
        parts = None
    if parts is None or parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise UsageError(f"the engine URL must be http(s)://HOST[:PORT][/PATH] (--url or {ENV_URL})")
    # requests sends the URL's user:password (percent-decoded) with basic authentication, which takes Latin-1 only.
    user, _, password = _AUTHORITY.match(url).group(1).rpartition("@")[0].partition(":")  # type: ignore[union-attr]
    for what, text in (("user name", user), ("password", password)):
        try:
            unquote(text, errors="strict").encode("latin-1")
        except UnicodeError:
            raise UsageError(
                f"the {what} in the engine URL (--url or {ENV_URL}) holds characters HTTP basic authentication "
                "cannot send (only Latin-1 ones)"
            ) from None


def _check_credentials(user: str, password: str) -> None:
    # HTTP basic authentication sends Latin-1 text; requests would fail on anything else, quoting the password.
    for what, text in (("user name", user), ("password", password)):
        try:
            text.encode("latin-1")
        except UnicodeEncodeError:
            raise UsageError(
                f"the {what} holds characters HTTP basic authentication cannot send (only Latin-1 ones)"
            ) from None


def read_password_file(path: str) -> str:
    """The password in ``path``: its text less one trailing line end (blanks inside or around are kept)."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeError) as error:
        reason = getattr(error, "strerror", None) or str(error)
        raise UsageError(f"cannot read the password file {path!r}: {reason}") from None
    if text.endswith("\n"):
        text = text[:-2] if text.endswith("\r\n") else text[:-1]
    if not text:
        raise UsageError(f"the password file {path!r} is empty")
    return text


def password_for(user: str, url: str, password_file: Optional[str], environ: Mapping[str, str]) -> str:
    """The password of ``user``: from ``--password-file``, else VELM_PASSWORD, else a prompt on a terminal."""
    if password_file is not None:
        return read_password_file(password_file)
    if environ.get(ENV_PASSWORD):
        return environ[ENV_PASSWORD]
    if sys.stdin is not None and sys.stdin.isatty():
        try:
            return getpass.getpass(f"Password for {user} at {display_url(url)}: ")
        except EOFError:
            pass
    raise UsageError(
        f"user {user!r} needs a password: set {ENV_PASSWORD}, use --password-file, or run on a terminal to be asked"
    )


def client_options(args: Any, environ: Mapping[str, str]) -> Tuple[str, Dict[str, Any]]:
    """The server URL and the keyword arguments of ``ApiClient`` that the flags and the environment ask for.

    Options left unset are not passed at all, so the client's own defaults apply; but the probe always ends at
    once on a refusal (a wrong password or base path answers the same on every try), and ``--wait-for-engine``
    makes it wait out an engine that is not up yet.
    """
    url = args.url or environ.get(ENV_URL)
    if not url:
        raise UsageError(f"no engine URL: use --url or set {ENV_URL}")
    check_url(url)
    options: Dict[str, Any] = {}
    user = args.user or environ.get(ENV_USER)
    if user:
        password = password_for(user, url, args.password_file, environ)
        _check_credentials(user, password)
        options.update(authentication_method=ENGINE_AUTHENTICATION_METHOD_FORM, username=user, password=password)
    elif args.password_file is not None:
        raise UsageError(f"--password-file needs a user: use --user or set {ENV_USER}")
    if args.api_version is not None:
        options["api_version"] = args.api_version
    options["session_attributes"] = _tls_settings(args, url, environ)
    options["timeout"] = args.timeout_http
    if args.retries is not None:
        options["retries"] = args.retries
    if args.probe_timeout is not None:
        options["probe_timeout_sec"] = args.probe_timeout
    options["probe_fail_fast"] = True
    if args.wait_for_engine is not None:
        if args.probe_timeout is not None:
            raise UsageError("--wait-for-engine sets how long the probe keeps trying: give it or --probe-timeout")
        options.update(probe_retry_unreachable=True, probe_timeout_sec=args.wait_for_engine)
    return url, options


def _setting(args: Any, option: str, variable: str, environ: Mapping[str, str]) -> Tuple[Optional[str], str]:
    """The value of ``--option``, else of the environment's ``variable``, with the name of the one it came from."""
    value = getattr(args, option.lstrip("-").replace("-", "_"))
    if value is not None:
        return value, option
    return environ.get(variable) or None, variable


def _existing(path: Optional[str], setting: str, what: str) -> Optional[str]:
    # Named by its setting only: a variable's value is not shown. A CA bundle may be a folder of certificates.
    if path is not None and not os.path.exists(path):
        raise UsageError(f"{setting} names {what} that does not exist")
    return path


def _tls_settings(args: Any, url: str, environ: Mapping[str, str]) -> Dict[str, Any]:
    """The session's ``verify`` and ``cert`` from --insecure, --ca-bundle, --cert and --key, else VELM_CA_BUNDLE,
    VELM_CERT and VELM_KEY: an option wins over its variable. Files that do not exist are usage errors, named by
    their setting, before any request."""
    settings: Dict[str, Any] = {}
    if args.insecure:
        settings["verify"] = False
    else:
        bundle, setting = _setting(args, "--ca-bundle", ENV_CA_BUNDLE, environ)
        if bundle is not None:
            settings["verify"] = _existing(bundle, setting, "a CA bundle")
        elif urlsplit(url).scheme.lower() == "https":
            # requests reads these itself (from the process's environment) when nothing else is set.
            variable = next((name for name in REQUESTS_CA_VARIABLES if os.environ.get(name)), None)
            if variable is not None:
                _existing(os.environ[variable], variable, "a CA bundle")
    cert, cert_setting = _setting(args, "--cert", ENV_CERT, environ)
    key, key_setting = _setting(args, "--key", ENV_KEY, environ)
    if key is not None and cert is None:
        raise UsageError(f"{key_setting} needs a client certificate: use --cert or set {ENV_CERT}")
    if cert is not None:
        _pem_file(cert, cert_setting, "a client certificate")
        settings["cert"] = cert if key is None else (cert, _pem_file(key, key_setting, "a key"))
    return settings


def _pem_file(path: str, setting: str, what: str) -> str:
    """``path``, a PEM file that can be read. A folder, a file that cannot be read or one that is not text (DER)
    would otherwise fail inside the TLS set-up of the first request, as an error retrying cannot fix."""
    _existing(path, setting, what)
    if os.path.isdir(path):
        raise UsageError(f"{setting} names a folder, not {what} file")
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("ascii")
    except OSError as error:
        raise UsageError(f"{setting} names {what} file that cannot be read: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{setting} names a file that is not PEM text ({what} in DER? convert it to PEM)") from None
    if "-----BEGIN ENCRYPTED PRIVATE KEY-----" in text or "Proc-Type: 4,ENCRYPTED" in text:
        # The transport refuses it only inside the first request, with no word of why.
        raise UsageError(f"{setting} names an encrypted key: velm takes a key without a passphrase")
    return path


# What is left of a deadline when it has passed: the last try of a probe gets this long to be answered.
_LAST_TRY_SECONDS = 0.5


def _client_class() -> Any:
    """``ApiClient`` whose requests end by the deadline of what the command waits for (see :func:`deadline`)."""
    global _Client
    if _Client is not None:
        return _Client
    from .. import velm_api

    class Client(velm_api.ApiClient):
        """Reads of ``timeout`` (the client's time-out of each request) are cut to what is left of
        ``velm_deadline``, a ``time.monotonic()`` instant or None: a wait or a probe given S seconds ends near
        S seconds, even when the engine accepts a request and never answers it."""

        def __init__(
            self, url: str, *, velm_deadline: Optional[float] = None, velm_log: bool = False, **options: Any
        ) -> None:
            self.velm_deadline = velm_deadline  # the probe, inside the constructor, reads it
            self.velm_log = velm_log
            super().__init__(url, **options)

        @property
        def session(self) -> Any:
            return self.__dict__["_velm_session"]

        @session.setter
        def session(self, value: Any) -> None:
            # Set by the constructor before its probe, so that the probe's requests are logged too.
            if self.velm_log:
                _log_requests(value, velm_api.logger)
            self.__dict__["_velm_session"] = value

        @property
        def timeout(self) -> Any:
            timeout = self.__dict__.get("_velm_timeout")
            if self.velm_deadline is None:
                return timeout
            left = max(self.velm_deadline - time.monotonic(), _LAST_TRY_SECONDS)
            if isinstance(timeout, tuple):
                return tuple(left if part is None else min(part, left) for part in timeout)
            return left if timeout is None else min(timeout, left)

        @timeout.setter
        def timeout(self, value: Any) -> None:
            self.__dict__["_velm_timeout"] = value

    _Client = Client
    return Client


_Client: Any = None


def _log_requests(session: Any, logger: Any) -> None:
    """Log each request ``session`` sends, on ``logger`` at debug level: its method, its URL (credentials hidden),
    the status that answered it or why none did, and the time it took."""
    from ..exceptions import redact_url

    send = session.send

    def logged(request: Any, **options: Any) -> Any:
        started = time.monotonic()
        try:
            response = send(request, **options)
        except Exception as error:
            seconds = time.monotonic() - started
            url, reason = redact_url(request.url), redact_url(error)
            logger.debug("%s %s: no answer (%s) after %.3f s", request.method, url, reason, seconds)
            raise
        seconds = time.monotonic() - started
        status = f"{response.status_code} {response.reason or ''}".rstrip()
        logger.debug("%s %s: %s in %.3f s", request.method, redact_url(request.url), status, seconds)
        return response

    # An attribute of the instance: requests' redirects call session.send too, so each hop is logged.
    session.send = logged


@contextlib.contextmanager
def deadline(client: Any, seconds: Optional[float]) -> Iterator[None]:
    """Within the block, every request of ``client`` ends within ``seconds`` from now (None: no limit), or by the
    deadline of an enclosing block if that comes first; a retry's pause too (the transport's own deadline)."""
    from .. import transport

    previous = client.velm_deadline
    with contextlib.ExitStack() as stack:
        if seconds is not None:
            ends = time.monotonic() + seconds
            client.velm_deadline = ends if previous is None else min(previous, ends)
            stack.enter_context(transport.deadline(seconds))
        try:
            yield
        finally:
            client.velm_deadline = previous


def connect(url: str, options: Dict[str, Any], log_requests: bool = False) -> Any:
    """An ``ApiClient`` connected to ``url``; a probe that gives up is reported with the exit code of its last
    failure, naming how long it tried. The probe's requests end by its own time-out. With ``log_requests`` the
    library's logger logs each request at debug level."""
    limit = options.get("probe_timeout_sec", 60)
    try:
        client = _client_class()(url, velm_deadline=time.monotonic() + limit, velm_log=log_requests, **options)
    except TimeoutError as error:
        cause = error.__cause__
        if isinstance(cause, KeyError):
            code, text = Failure.NOT_ENGINE, "the information record has no version: is --url the engine's?"
        elif cause is not None:
            code, text = describe(cause)
        else:
            code, text = Failure.UNREACHABLE, "no answer"
        raise Failure(
            code, f"the engine at {display_url(url)} did not become ready within {limit:g} s: {text}"
        ) from error
    client.velm_deadline = None
    return client
