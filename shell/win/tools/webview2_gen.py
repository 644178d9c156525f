#!/usr/bin/env python3
"""Generates stand-in bases from the WebView2 SDK's WebView2.h.

  webview2_gen.py WebView2.h stubs OUT.h NAME...
      For each named interface, a struct Stub_NAME : NAME whose every method (its own and those
      of its bases, IUnknown's aside) answers E_NOTIMPL, for stand-ins that override the few
      methods they serve.
"""
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("([0-9a-fA-F-]{36})"\)\s*\n\s*(\w+)\s*:\s*public\s+(\w+)\s*\{(.*?)\n\s*\};',
    re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;',
                    re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def parse(header):
    text = open(header, encoding="utf-8", errors="replace").read()
    interfaces = {}
    for guid, name, base, body in INTERFACE.findall(text):
        methods = [(m, " ".join(COMMENT.sub("", params).split())) for m, params in METHOD.findall(body)]
        interfaces[name] = (guid, base, methods)
    return interfaces


def all_methods(interfaces, name):
    guid, base, methods = interfaces[name]
    inherited = all_methods(interfaces, base) if base in interfaces else []
    return inherited + methods


def write_stubs(interfaces, out, names):
    lines = ["// Generated from WebView2.h by webview2_gen.py; do not edit.", "#pragma once",
             "#include <windows.h>", '#include "WebView2.h"', "",
             "#pragma GCC diagnostic push",
             '#pragma GCC diagnostic ignored "-Wunused-parameter"', ""]
    for name in names:
        if name not in interfaces:
            sys.exit("webview2_gen: no interface %s in the header" % name)
        lines.append("struct Stub_%s : %s {" % (name, name))
        for method, params in all_methods(interfaces, name):
            lines.append("  HRESULT STDMETHODCALLTYPE %s(%s) override { return E_NOTIMPL; }" % (method, params))
        lines.append("};")
        lines.append("")
    lines.append("#pragma GCC diagnostic pop")
    open(out, "w").write("\n".join(lines) + "\n")


def main():
    header, mode, out = sys.argv[1:4]
    interfaces = parse(header)
    if mode == "stubs":
        write_stubs(interfaces, out, sys.argv[4:])
    else:
        sys.exit("webview2_gen: unknown mode " + mode)


if __name__ == "__main__":
    main()
