#!/usr/bin/env python3
"""Reads a multipart/form-data body with Python's standard email package.

Usage: multipart_parse.py CONTENT-TYPE < BODY

CONTENT-TYPE is the form's Content-Type header value, with its boundary
parameter. The body is read from standard input as bytes. The output is
plain lines, with every byte string written as lower-case hex ("-" when the
parser found no value at all):

  defects: NAMES      the parser's complaints about the message and its parts,
                      space-separated, in the order found; empty when none
  preamble: HEX       what came before the first delimiter
  epilogue: HEX       what came after the closing delimiter
  part name=HEX filename=HEX type=HEX content=HEX
                      one line per part, in order: the name and filename
                      parameters of Content-Disposition, the Content-Type and
                      the content

The email package follows the multipart grammar of RFC 2046, in which a
multipart body holds at least one part. A body with no part reads as a
message without a start delimiter; then the output is the defects line and

  no parts: before-close=HEX epilogue=HEX

where before-close is what preceded the closing delimiter.
"""

import email.parser
import email.policy
import sys


def hex_or_dash(value):
    """Hex of a byte string, or of a text's UTF-8 form; "-" for None."""
    if value is None:
        return "-"
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return value.hex()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    body = sys.stdin.buffer.read()
    # The HTTP policy parses header parameters with the package's full
    # RFC 2045 header parser (quoted strings with backslash escapes).
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + sys.argv[1].encode("ascii") + b"\r\n\r\n" + body)

    defects = list(message.defects)
    lines = []
    if message.is_multipart():
        lines.append("preamble: " + hex_or_dash(message.preamble))
        lines.append("epilogue: " + hex_or_dash(message.epilogue))
        for part in message.get_payload():
            defects += part.defects
            disposition = part["content-disposition"]
            params = {}
            if disposition is not None:
                defects += disposition.defects
                params = disposition.params
            content_type = part["content-type"]
            lines.append("part name={} filename={} type={} content={}".format(
                hex_or_dash(params.get("name")), hex_or_dash(params.get("filename")),
                hex_or_dash(None if content_type is None else str(content_type)),
                hex_or_dash(part.get_payload(decode=True))))
    else:
        lines.append("no parts: before-close={} epilogue={}".format(
            hex_or_dash(message.get_payload()), hex_or_dash(message.epilogue)))

    print("defects:" + "".join(" " + type(d).__name__ for d in defects))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
