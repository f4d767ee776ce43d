"""The client against a real service and a fixture site on 127.0.0.1."""

import socket
import struct
import unittest

import harness
from k27_web_render import Client, RenderError, render

PAGE = b"""<!doctype html><title>Fixture</title>
<h1>Hello client</h1><p id="said">static</p>
<script>document.getElementById('said').textContent = 'from script';
console.log('logged by the page');</script>"""


def png_size(data):
    """The width and height of a PNG, from its header."""
    return struct.unpack(">II", data[16:24])


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = harness.Site({"/page": ("text/html; charset=utf-8", PAGE)})
        cls.service = harness.Service("-j", "2")
        cls.client = Client(cls.service.url)

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.site.close()

    def test_text_and_html_by_default(self):
        result = render(self.site.url("/page"), service=self.service.url, settle=0)
        self.assertTrue(result.ok)
        self.assertEqual(result.status_code, 200)
        self.assertEqual(result.final_url, self.site.url("/page"))
        self.assertIn("Hello client", result.text)
        self.assertIn("from script", result.text)
        self.assertIn("<h1>Hello client</h1>", result.html)
        self.assertIsNone(result.picture)

    def test_the_command_line_options_and_every_artifact(self):
        result = self.client.render(
            self.site.url("/page"), settle=0, image=True, viewport="400x300", scale=2,
            cookie="session=abc", artifacts=["pdf", "har", "console", "cookies"])
        self.assertEqual(result.picture_format, "png")
        # The whole page at 400 CSS pixels, twice as many device pixels.
        self.assertEqual(png_size(result.picture)[0], 800)
        self.assertEqual(result.pdf[:5], b"%PDF-")
        self.assertEqual(result.har["log"]["version"], "1.2")
        self.assertIn("logged by the page", str(result.console))
        self.assertIn("session", [cookie["name"] for cookie in result.cookies])

    def test_formats_of_the_picture(self):
        for picture_format, magic in (("jpeg", b"\xff\xd8\xff"), ("webp", b"RIFF")):
            with self.subTest(picture_format):
                result = self.client.render(self.site.url("/page"), settle=0, format=picture_format)
                self.assertEqual(result.picture_format, picture_format)
                self.assertEqual(result.picture[:len(magic)], magic)

    def test_refusals_and_failures_are_errors_a_client_can_act_on(self):
        cases = [
            # (options, HTTP status, code, words of the message, words of the hint)
            ({"settle": 99}, 400, "INVALID_ARGUMENT", "settle wants seconds from 0 to 10",
             "settle"),
            ({"colour": "red"}, 400, "INVALID_ARGUMENT", "unknown parameter colour",
             "openapi.json"),
            ({"settle": 0, "element": "#missing"}, 409, "ELEMENT_NOT_FOUND", "#missing",
             "element"),
        ]
        for options, status, code, message, hint in cases:
            with self.subTest(options):
                with self.assertRaises(RenderError) as raised:
                    self.client.render(self.site.url("/page"), **options)
                error = raised.exception
                self.assertEqual(error.http_status, status)
                self.assertEqual(error.code, code)
                self.assertIn(message, error.message)
                self.assertIn(hint, error.hint)
        # A page that cannot be reached (a port nothing listens on, which browsers do not refuse
        # as they refuse 9 and the other ports of other protocols): the record says how far the
        # render got.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        with self.assertRaises(RenderError) as raised:
            self.client.render(self.site.url("/page").rsplit(":", 1)[0] + f":{port}/", settle=0)
        self.assertEqual(raised.exception.http_status, 502)
        self.assertEqual(raised.exception.record["ok"], False)

    def test_the_openapi_document_names_the_options(self):
        parameters = self.client.openapi()["components"]["parameters"]
        for name in ("settle", "viewport", "wait-for", "header", "image", "pdf", "har"):
            with self.subTest(name):
                self.assertIn(name, parameters)


if __name__ == "__main__":
    unittest.main()
