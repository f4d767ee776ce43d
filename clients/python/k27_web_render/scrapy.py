"""A Scrapy downloader middleware that renders requests through `web-render serve`.

In the project's settings:

    DOWNLOADER_MIDDLEWARES = {"k27_web_render.scrapy.WebRenderMiddleware": 950}
    WEB_RENDER_URL = "http://127.0.0.1:8080"      # the service
    WEB_RENDER_TOKEN = None                       # its bearer token, if it has one
    WEB_RENDER_OPTIONS = {"settle": 0.5}          # parameters of every render
    WEB_RENDER_ALL = True                         # render every GET; else only those asking

A request is rendered when WEB_RENDER_ALL is set and it is a GET, or when its meta has
`web_render` (True, or a dict of parameters for it alone); `"web_render": False` downloads it as
Scrapy would. The response is an HtmlResponse of the rendered document (the DOM after its scripts
ran) at the page's final URL, with the page's own status and headers, so that spiders, link
extractors and the HTTP error middleware see the page as a browser left it; the render's record
and its result are in `response.meta["web_render_result"]`. A render the service refuses or that
fails raises RenderError in the request's errback.

The render runs on Twisted's thread pool, so that the crawl goes on while the service renders.
"""

from typing import Any, Dict, Optional

from scrapy.http import HtmlResponse
from twisted.internet.threads import deferToThread

from k27_web_render.client import Client, RenderResult

# Header fields the rendered body no longer matches.
_DROPPED_HEADERS = {"content-length", "content-encoding", "transfer-encoding", "content-type"}


class WebRenderMiddleware:
    def __init__(self, service: str, token: Optional[str], options: Dict[str, Any],
                 render_all: bool, timeout: float):
        self.client = Client(service, token, timeout=timeout)
        self.options = dict(options)
        self.render_all = render_all

    @classmethod
    def from_crawler(cls, crawler):
        settings = crawler.settings
        return cls(settings.get("WEB_RENDER_URL", "http://127.0.0.1:8080"),
                   settings.get("WEB_RENDER_TOKEN"),
                   settings.getdict("WEB_RENDER_OPTIONS"),
                   settings.getbool("WEB_RENDER_ALL", True),
                   settings.getfloat("WEB_RENDER_TIMEOUT", 120))

    def _options_for(self, request) -> Optional[Dict[str, Any]]:
        asked = request.meta.get("web_render")
        if asked is False or request.meta.get("_web_rendered"):
            return None
        if asked is None and not (self.render_all and request.method == "GET"):
            return None
        options = dict(self.options)
        if isinstance(asked, dict):
            options.update(asked)
        return options

    def process_request(self, request, spider):
        options = self._options_for(request)
        if options is None:
            return None
        artifacts = options.pop("artifacts", None)
        if artifacts is not None and "html" not in artifacts:
            artifacts = ["html", *artifacts]
        deferred = deferToThread(self.client.render, request.url, artifacts=artifacts, **options)
        deferred.addCallback(self._response, request)
        return deferred

    def _response(self, result: RenderResult, request) -> HtmlResponse:
        request.meta["web_render_result"] = result
        request.meta["_web_rendered"] = True
        headers = [(name, value) for name, value in result.headers
                   if name.lower() not in _DROPPED_HEADERS]
        headers.append(("Content-Type", "text/html; charset=utf-8"))
        return HtmlResponse(url=result.record.get("document_url") or result.final_url or request.url,
                            status=result.status_code or 200, headers=headers,
                            body=(result.html or "").encode("utf-8"), encoding="utf-8",
                            request=request)
