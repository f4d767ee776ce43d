"""A client of `web-render serve`, standard library only.

    from k27_web_render import Client, render

    result = render("https://example.com/", service="http://127.0.0.1:8080",
                    image=True, viewport="390x844", settle=0)
    result.text, result.picture, result.record["response"]["status_code"]

The options are the service's parameters, which are the flags of `web-render --help` without their
dashes, with the same values: `settle=0.5`, `viewport="390x844"`, `wait_for="#main"`,
`header=["Accept-Language: fr"]`; a Python name's '_' stands for the flag's '-'. `artifacts` names
what to get back besides the record (default: the HTML and the text, and whatever the options ask
for, such as `image=True` or `pdf=True`). A refusal or a failed render raises `RenderError`, with
the service's code, message and hint.
"""

from k27_web_render.client import Client, RenderError, RenderResult, render

__all__ = ["Client", "RenderError", "RenderResult", "render"]
__version__ = "0.1.0"
