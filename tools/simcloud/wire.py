"""The compact JSON form that clients send: no white space, object keys in ascending
order, and "<", ">", "&", U+2028 and U+2029 written as \\u escapes.

`canonical` renders a parsed value in that form; `check_canonical` parses a request body
and requires it to be exactly that rendering of itself.
"""

import json

from httpsig import invalid


class Number(str):
    """A JSON number kept as its literal text, so that it renders exactly as it was sent."""


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_ALWAYS_ESCAPED = {"<", ">", "&", "\u2028", "\u2029"}


def _string(text, short_bf):
    out = ['"']
    for ch in text:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif short_bf and ch == "\b":
            out.append("\\b")
        elif short_bf and ch == "\f":
            out.append("\\f")
        elif ord(ch) < 0x20 or ch in _ALWAYS_ESCAPED:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(value, short_bf=False):
    """Renders a value parsed by `parse`. Backspace and form feed come out as \\u0008 and
    \\u000c, or as \\b and \\f when short_bf is set (encoders differ there)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, Number):
        return str(value)
    if isinstance(value, str):
        return _string(value, short_bf)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v, short_bf) for v in value) + "]"
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(_string(k, short_bf) + ":" + canonical(v, short_bf)
                              for k, v in items) + "}"
    raise TypeError(f"unexpected JSON value {value!r}")


def _pairs(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise invalid(f"duplicate JSON key {key!r}")
        seen.add(key)
    return dict(pairs)


def _no_constant(name):
    raise invalid(f"JSON constant {name} is not allowed")


def parse(body):
    """Parses a request body (bytes); raises Rejected (400) when it is not JSON."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise invalid("body is not valid UTF-8") from None
    try:
        return json.loads(text, object_pairs_hook=_pairs, parse_int=Number,
                          parse_float=Number, parse_constant=_no_constant)
    except json.JSONDecodeError as e:
        raise invalid(f"body is not JSON: {e}") from None


def check_canonical(body):
    """Parses the body and requires it to be in the compact sorted form; returns the value."""
    value = parse(body)
    text = body.decode("utf-8")
    if text not in (canonical(value), canonical(value, short_bf=True)):
        raise invalid("body is not compact JSON with keys in ascending order "
                      f"(expected {canonical(value)})")
    return value
