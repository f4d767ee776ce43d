"""The client of `web-render serve`: one POST /render per page, its answer as typed values."""

import base64
import dataclasses
import json
import urllib.error
import urllib.request
from typing import Any, Dict, List, Optional, Sequence

DEFAULT_SERVICE = "http://127.0.0.1:8080"

# The artifacts that come as base64 in the service's JSON answer.
_PICTURES = ("png", "jpeg", "webp")


class RenderError(Exception):
    """A render the service refused or that failed.

    http_status is the service's answer (400 for a parameter, 409 for a page that lacks the
    element asked for, 502 for a page that could not be reached, 504 for the time-out, ...);
    code, message and hint are its JSON body's; record is the render's record when a render was
    tried.
    """

    def __init__(self, http_status: int, code: str, message: str, hint: str = "",
                 record: Optional[Dict[str, Any]] = None):
        super().__init__(f"{code}: {message}" + (f" ({hint})" if hint else ""))
        self.http_status = http_status
        self.code = code
        self.message = message
        self.hint = hint
        self.record = record


@dataclasses.dataclass
class RenderResult:
    """What one render gave back. An artifact not asked for is None."""

    record: Dict[str, Any]
    html: Optional[str] = None
    text: Optional[str] = None
    # picture holds the encoded picture, of `picture_format` ("png", "jpeg" or "webp").
    picture: Optional[bytes] = None
    picture_format: Optional[str] = None
    pdf: Optional[bytes] = None
    network: Optional[Dict[str, Any]] = None
    har: Optional[Dict[str, Any]] = None
    console: Optional[Any] = None
    cookies: Optional[List[Dict[str, Any]]] = None

    @property
    def ok(self) -> bool:
        return bool(self.record.get("ok"))

    @property
    def status_code(self) -> Optional[int]:
        """The page's own HTTP status."""
        response = self.record.get("response") or {}
        return response.get("status_code")

    @property
    def final_url(self) -> Optional[str]:
        """The URL of the main response, after the redirects."""
        response = self.record.get("response") or {}
        return response.get("final_url")

    @property
    def headers(self) -> List[List[str]]:
        """The main response's header fields, [name, value] pairs."""
        response = self.record.get("response") or {}
        return response.get("headers") or []



class Client:
    """A client of one service. `token` is the service's bearer token, when it has one;
    `timeout` bounds each HTTP exchange in seconds (a render's own time-out is the `timeout`
    option, which the service bounds by its --timeout)."""

    def __init__(self, service: str = DEFAULT_SERVICE, token: Optional[str] = None,
                 timeout: float = 120):
        self.service = service.rstrip("/")
        self.token = token
        self.timeout = timeout

    def render(self, url: str, artifacts: Optional[Sequence[str]] = None,
               **options: Any) -> RenderResult:
        """Renders `url` with `options` (the service's parameters) and returns every artifact
        asked for; raises RenderError for a refusal or a failed render."""
        body: Dict[str, Any] = {"url": url}
        for name, value in options.items():
            if value is None:
                continue
            body[name] = list(value) if isinstance(value, (tuple, set)) else value
        if artifacts is not None:
            body["artifacts"] = list(artifacts)
        answer = self._post("/render", body)
        return _result(answer)

    def openapi(self) -> Dict[str, Any]:
        """The service's OpenAPI document."""
        return json.loads(self._exchange(urllib.request.Request(self.service + "/openapi.json")))

    def _post(self, path: str, body: Dict[str, Any]) -> Dict[str, Any]:
        request = urllib.request.Request(
            self.service + path, data=json.dumps(body).encode("utf-8"), method="POST",
            headers={"Content-Type": "application/json", "Accept": "application/json"})
        return json.loads(self._exchange(request))

    def _exchange(self, request: urllib.request.Request) -> bytes:
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return answer.read()
        except urllib.error.HTTPError as error:
            raw = error.read()
            try:
                failure = json.loads(raw)
            except ValueError:
                failure = {"code": "UNKNOWN", "message": raw.decode("utf-8", "replace")}
            raise RenderError(error.code, failure.get("code", "UNKNOWN"),
                              failure.get("message", ""), failure.get("hint", ""),
                              failure.get("record")) from None


def _result(answer: Dict[str, Any]) -> RenderResult:
    artifacts = answer.get("artifacts") or {}
    result = RenderResult(record=answer.get("record") or {})
    result.html = artifacts.get("html")
    result.text = artifacts.get("text")
    for picture in _PICTURES:
        if picture in artifacts:
            result.picture = base64.b64decode(artifacts[picture])
            result.picture_format = picture
    if "pdf" in artifacts:
        result.pdf = base64.b64decode(artifacts["pdf"])
    result.network = artifacts.get("network")
    result.har = artifacts.get("har")
    result.console = artifacts.get("console")
    result.cookies = artifacts.get("cookies")
    return result


def render(url: str, service: str = DEFAULT_SERVICE, token: Optional[str] = None,
           artifacts: Optional[Sequence[str]] = None, **options: Any) -> RenderResult:
    """Renders `url` through the service at `service`: `Client(service, token).render(...)`."""
    return Client(service, token).render(url, artifacts=artifacts, **options)
