#!/usr/bin/env python3
"""Runs the command blocks of README.md, taken out of the file itself, in the
order they are written, in a scratch copy of the tree (the tracked files,
with third_party linked): so the documented commands cannot drift from what
works on a fresh clone.

The blocks are the ```sh fences. An HTML comment on the line before a fence
changes how it is run:
    <!-- readme-check: skip (why) -->        not run
    <!-- readme-check: needs onnxruntime --> run only where ONNX Runtime was fetched
    <!-- readme-check: needs armnn -->       run only where build/lib has the Arm NN plug-in
Every block starts in the top folder of the copy. A command that starts a
brindlecast server (-H without -b) runs in the background, with the commands
before it on its line; the next command waits until its port answers. The
README's own /shutdown requests stop the servers; one still running after the
last block fails the check (and is stopped by its PID). Ports 8080 and 8081,
/tmp/ and /opt/kestrune are replaced by free ports and folders of the
scratch copy. Each command must succeed (exit status 0).
    scripts/readme_check.py [README.md]"""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FENCE = re.compile(r"^```sh\s*$")
MARK = re.compile(r"^<!--\s*readme-check:\s*(.*?)\s*-->\s*$")


def blocks(text):
    """(first line number, marker or "", [lines]) of every ```sh block."""
    lines = text.split("\n")
    out, i = [], 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            m = MARK.match(lines[i - 1]) if i > 0 else None
            start, i = i + 1, i + 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            out.append((start + 1, m.group(1) if m else "", body))
        i += 1
    return out


def strip_comment(line):
    """The line without a trailing shell comment (quote-aware)."""
    quote, i = None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote != "'":
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "\\":
            i += 1
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip()
        i += 1
    return line.rstrip()


def commands(body):
    """Logical commands: comment lines dropped, continuations joined."""
    out, pending = [], ""
    for raw in body:
        line = strip_comment(raw)
        if not line.strip() and not pending:
            continue
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        out.append(pending + line)
        pending = ""
    if pending.strip():
        out.append(pending)
    return [c.strip() for c in out if c.strip()]


def server_port(command):
    """The -H port of a brindlecast server started by the command, or None."""
    words = shlex.split(command.rstrip("&"), comments=False, posix=True)
    for i, w in enumerate(words):
        if os.path.basename(w) == "brindlecast" and "-b" not in words[i:]:
            rest = words[i:]
            if "-H" in rest and rest.index("-H") + 1 < len(rest):
                return rest[rest.index("-H") + 1]
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PRELUDE = r"""
set -m   # each background server in its own process group, stopped as one
servers=()
fail() { echo "readme_check: README.md line $1: the command failed (status $2)" >&2; exit 1; }
wait_port() { # port pid line
  local i
  for (( i = 0; i < 36000; i++ )); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then sleep 0.6; return 0; fi
    kill -0 "$2" 2>/dev/null || { wait "$2"; echo "readme_check: README.md line $3: the server ended (status $?)" >&2; exit 1; }
    sleep 0.05
  done
  echo "readme_check: README.md line $3: no server on port $1" >&2; exit 1
}
finish() {
  local pid status left=0
  for pid in "${servers[@]}"; do
    for (( i = 0; i < 200; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "readme_check: a server the README started (PID $pid) was still running" >&2
      kill -- -"$pid" 2>/dev/null; left=1
    fi
    wait "$pid"; status=$?
    [ "$left" = 1 ] || [ "$status" = 0 ] || { echo "readme_check: a README server exited with status $status" >&2; left=1; }
  done
  servers=()
  return "$left"
}
"""


def main():
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "README.md")
    with open(readme) as f:
        text = f.read()
    scratch = tempfile.mkdtemp(prefix="kestrune-readme-")
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(scratch, "tmp"))
    os.makedirs(tree)
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], stdout=subprocess.PIPE, check=True).stdout
    pack = subprocess.Popen(["tar", "--null", "-T", "-", "-cf", "-"], cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    unpack = subprocess.Popen(["tar", "-xf", "-"], cwd=tree, stdin=pack.stdout)
    pack.stdin.write(files)
    pack.stdin.close()
    pack.stdout.close()
    if pack.wait() != 0 or unpack.wait() != 0:
        sys.exit("readme_check: could not copy the tree")
    if os.path.exists(os.path.join(ROOT, "third_party")):
        os.symlink(os.path.realpath(os.path.join(ROOT, "third_party")), os.path.join(tree, "third_party"))
    ports = {"8080": str(free_port()), "8081": str(free_port())}

    def localise(command):
        command = re.sub(r"(?<![0-9])(8080|8081)(?![0-9])", lambda m: ports[m.group(1)], command)
        command = command.replace("/opt/kestrune", scratch + "/opt/kestrune")
        return re.sub(r"(?<![\w.])/tmp/", scratch + "/tmp/", command)

    script = ["#!/usr/bin/env bash", PRELUDE, 'tree=%s' % shlex.quote(tree)]
    for line, mark, body in blocks(text):
        if mark.startswith("skip"):
            script.append('echo "== README.md line %d: not run (%s)"' % (line, mark[4:].strip(" ()")))
            continue
        guard = ""
        if mark == "needs onnxruntime":
            guard = '[ -e "$tree/third_party/onnxruntime-1.21.0/lib" ]'
        elif mark == "needs armnn":
            guard = '[ -e "$tree/build/lib/libbrindlecast-armnn.so" ]'
        elif mark:
            sys.exit("readme_check: README.md line %d: unknown mark '%s'" % (line - 1, mark))
        script.append('echo "== README.md line %d"' % line)
        if guard:
            script.append('if ! %s; then echo "   not run here (%s)"; else' % (guard, mark))
        script.append('cd "$tree"; block_start=$SECONDS')
        for command in commands(body):
            local = localise(command)
            script.append("echo %s" % shlex.quote("+ " + local))
            port = server_port(command)
            if port:
                script.append("( %s ) &" % local.rstrip().rstrip("&").rstrip())
                script.append('servers+=($!); wait_port %s $! %d' % (ports.get(port, port), line))
            else:
                script.append("{\n%s\n} || fail %d $?" % (local, line))
        script.append('echo "   ($((SECONDS - block_start)) s)"')
        if guard:
            script.append("fi")
    script.append("finish || exit 1")
    script.append('echo "readme_check: every README block ran"')
    path = os.path.join(scratch, "readme.sh")
    with open(path, "w") as f:
        f.write("\n".join(script) + "\n")
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    start = time.monotonic()
    status = subprocess.run(["bash", path], cwd=tree, env=env).returncode
    print("readme_check: %.0f s" % (time.monotonic() - start))
    if status == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    else:
        print("readme_check: the scratch copy is kept in " + scratch, file=sys.stderr)
    sys.exit(status)


if __name__ == "__main__":
    main()
