"""The Scrapy middleware: a spider crawls a fixture site whose links and titles only scripts
make, through a real service."""

import unittest

import harness

try:
    import scrapy
    from scrapy.crawler import CrawlerProcess
except ImportError:  # Debian's python3-scrapy is not installed.
    scrapy = None

# Each page's title and links are written by its script: a crawl of the served HTML finds none.
def _page(title, links):
    anchors = "".join(f"<a href='{link}'>{link}</a>" for link in links)
    return ("text/html; charset=utf-8", (
        "<!doctype html><title>served</title><body><script>"
        f"document.title = {title!r}; document.body.insertAdjacentHTML('beforeend', {anchors!r});"
        "</script></body>").encode())


SITE = {
    "/": _page("home", ["/a", "/b"]),
    "/a": _page("page a", ["/c", "/"]),
    "/b": _page("page b", ["/a"]),
    "/c": _page("page c", []),
}


@unittest.skipIf(scrapy is None, "python3-scrapy is not installed (scripts/install-deps)")
class ScrapyMiddlewareTest(unittest.TestCase):
    def test_a_spider_crawls_the_rendered_site(self):
        site = harness.Site(SITE)
        service = harness.Service("-j", "3")
        found = {}
        try:
            class Spider(scrapy.Spider):
                name = "fixture"
                start_urls = [site.url("/")]

                def parse(self, response):
                    found[response.url] = (response.status,
                                           response.css("title::text").get(),
                                           response.meta["web_render_result"].ok)
                    for href in response.css("a::attr(href)").getall():
                        yield response.follow(href, self.parse)

            process = CrawlerProcess(settings={
                "DOWNLOADER_MIDDLEWARES": {"k27_web_render.scrapy.WebRenderMiddleware": 950},
                "WEB_RENDER_URL": service.url,
                "WEB_RENDER_OPTIONS": {"settle": 0},
                "ROBOTSTXT_OBEY": False,
                "TELNETCONSOLE_ENABLED": False,
                "LOG_LEVEL": "WARNING",
                "REQUEST_FINGERPRINTER_IMPLEMENTATION": "2.7",
            })
            process.crawl(Spider)
            process.start()
        finally:
            service.close()
            site.close()
        self.assertEqual(found, {
            site.url("/"): (200, "home", True),
            site.url("/a"): (200, "page a", True),
            site.url("/b"): (200, "page b", True),
            site.url("/c"): (200, "page c", True),
        })
        # Every page was fetched by the service's engine, never by Scrapy itself.
        self.assertEqual({path for path, _ in site.requests}, {"/", "/a", "/b", "/c"})
        for path, agent in site.requests:
            with self.subTest(path):
                self.assertIn("AppleWebKit", agent)
                self.assertNotIn("Scrapy", agent)


if __name__ == "__main__":
    unittest.main()
