#!/usr/bin/env python3
"""tf_link_check.py NM PLUGIN TFLITE BRINDLECAST: the TensorFlow Lite plug-in
loads as built.

- The dynamic loader resolves the plug-in's libraries with no LD_LIBRARY_PATH,
  and its TensorFlow Lite library is TFLITE (the one beside it).
- Every name the plug-in leaves undefined (nm -D) is defined by TFLITE or by
  another library the loader resolved for it (the system's), with the same
  symbol version when it asks for one. Weak undefined names may stay
  unresolved and are not counted.
- BRINDLECAST -e tflite -v, run in the plug-in's folder with no
  LD_LIBRARY_PATH, prints the engine line and exits with 0.
"""
import os
import re
import subprocess
import sys

ENGINE_LINE = "Plugin: libbrindlecast-tflite.so; TensorFlow Lite 2.4.1\n"


def environment():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.pop("LD_PRELOAD", None)
    return env


def dynamic_symbols(nm, library, which):
    """(type, name, version or None) of each dynamic symbol nm lists."""
    out = subprocess.run([nm, "-D", which, library], check=True, stdout=subprocess.PIPE, text=True,
                         timeout=60).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, symbol = fields[-2], fields[-1]
        name, _, version = symbol.replace("@@", "@").partition("@")
        symbols.append((kind, name, version or None))
    return symbols


def resolved_libraries(plugin):
    """The loader's answer for each library the plug-in needs: name -> path,
    None where it found none."""
    out = subprocess.run(["ldd", plugin], check=True, stdout=subprocess.PIPE, text=True, timeout=60,
                         env=environment()).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
        if m:
            found[m.group(1)] = None if m.group(2) == "not found" else m.group(2)
    return found


def main():
    nm, plugin, tflite, program = sys.argv[1:5]
    failures = []

    libraries = resolved_libraries(plugin)
    missing = sorted(name for name, path in libraries.items() if path is None)
    if missing:
        failures.append("the loader finds no %s for %s" % (", ".join(missing), plugin))
    tflite_real = os.path.realpath(tflite)
    if not any(path and os.path.realpath(path) == tflite_real for path in libraries.values()):
        failures.append("%s is not resolved to %s: %s" % (plugin, tflite, libraries))

    defined = set()
    for path in set(p for p in libraries.values() if p) | {tflite}:
        for _, name, version in dynamic_symbols(nm, path, "--defined-only"):
            defined.add((name, version))
            defined.add((name, None))
    undefined = [(name, version) for kind, name, version in dynamic_symbols(nm, plugin, "--undefined-only")
                 if kind not in ("w", "v")]
    unresolved = sorted("%s@%s" % (name, version) if version else name
                        for name, version in undefined if (name, version) not in defined)
    if unresolved:
        failures.append("%d undefined names of %s are defined nowhere:\n  %s"
                        % (len(unresolved), plugin, "\n  ".join(unresolved)))
    else:
        print("%d undefined names, all defined by %d libraries" % (len(undefined), len(libraries)))

    run = subprocess.run([program, "-e", "tflite", "-v"], cwd=os.path.dirname(os.path.abspath(plugin)),
                         env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=60)
    if run.returncode != 0 or not run.stdout.endswith(ENGINE_LINE):
        failures.append("brindlecast -e tflite -v exited with %d, printing %r and %r"
                        % (run.returncode, run.stdout, run.stderr))
    else:
        print("brindlecast -e tflite -v: %r" % run.stdout)

    for failure in failures:
        print("tf_link_check: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
