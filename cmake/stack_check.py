#!/usr/bin/env python3
"""Deepest chain of stack frames from the driver's entry point and SMI handlers.

Reads a firmware build directory: for every source the LLVM IR the object was generated from
(*.ll: the call graph) and clang's -fstack-usage output (*.su: each function's frame). A chain
costs the sum of its frames plus 8 bytes of return address per call.

Indirect calls: a call through a pointer may reach every function whose address the driver
takes anywhere (a table, a hook list, an argument, a store) and whose IR signature (return
and parameter types, as the call site passes them) is the call's, and whose C++ function type is
one the calling function calls through a pointer. IR signatures drop const and, on the
firmware target, the difference between an EFIAPI interface and an internal hook, so the C++
types come from the same sources compiled for the host with clang's call-type checks
(host/*.ll in the build directory: the type of every function and of every pointer call, the
EFIAPI convention included). A function the host IR does not type keeps every match. A function whose address is cast to another function
type may be reached by any indirect call. Calls into the platform
(SMM services, flash, signature service) reach no driver function; their own stack is the
platform's and comes on top of the figures here.

Fails on recursion (any cycle, indirect edges included), on a frame of dynamic size, on a
chain above the budget, and when an object calls a function its IR does not (the graph would
be incomplete).

usage: stack_check.py BUILD_DIR BUDGET_BYTES
"""
import glob
import os
import re
import subprocess
import sys

ROOTS = ["VariableSmmEntry", "?VariableCommHandler@@", "?PolicyCommHandler@@"]
MEMORY_INTRINSICS = {"llvm.memcpy": "memcpy", "llvm.memmove": "memmove", "llvm.memset": "memset"}
ATTRIBUTES = re.compile(
    r"\b(noundef|nonnull|zeroext|signext|inreg|noalias|nocapture|readonly|writeonly|returned|"
    r"immarg|nofree|noinline|dso_local|local_unnamed_addr|unnamed_addr|internal|private|"
    r"linkonce_odr|weak_odr|hidden|protected|comdat|tail|musttail|notail|fast|nnan|ninf|nsz|"
    r"arcp|contract|afn|reassoc|x86_64_win64cc|win64cc|ccc|fastcc|coldcc|dllexport)\b|"
    r"\b(align|dereferenceable|dereferenceable_or_null)\b(\(\d+\)| \d+)?|\bbyval\([^)]*\)|"
    r"\bsret\([^)]*\)|\belementtype\([^)]*\)|\bcc \d+")
NAME = r'(@"[^"]+"|@[-\w.$]+|%"[^"]+"|%[-\w.$]+)'


def normal_type(text):
    text = ATTRIBUTES.sub(" ", text)
    text = re.sub(r'(%"?(?:struct|class|union)\.[^*,\s)"\]]*?)\.\d+(?=["*,\s)\]}]|$)', r"\1", text)
    return " ".join(text.split())


def split_top(text):
    """Splits a parameter or argument list at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:])
    return parts


def closing(text, open_at):
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    raise ValueError("unbalanced: " + text)


def first_type(item):
    """The type at the front of a parameter or argument ('%struct.X* noundef %3' -> '%struct.X*')."""
    item = normal_type(item)
    depth = 0
    for i, c in enumerate(item):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == " " and depth == 0:
            rest = item[i:].lstrip()
            if rest.startswith("(") or rest.startswith("*"):  # a function type, or 'T (..)*'
                continue
            return item[:i]
    return item


def signature(ret, params):
    kinds = [("..." if p.strip() == "..." else first_type(p)) for p in split_top(params)]
    return normal_type(ret) + " (" + ", ".join(kinds) + ")"


class Module:
    def __init__(self, path):
        self.path = path
        self.defined = {}      # IR name -> (is_local, signature)
        self.declared = {}     # IR name -> signature
        self.direct = {}       # IR name -> set of callee IR names
        self.indirect = {}     # IR name -> set of (call-site signature, EFIAPI convention)
        self.taken = set()     # IR names whose address is taken
        self.cast = set()      # IR names whose address is cast to another type
        self.parse(open(path).read())

    def parse(self, text):
        current = None
        for line in text.splitlines():
            head = re.match(r"(define|declare) (.*?)" + NAME + r"\(", line)
            if head:
                name = head.group(3)[1:].strip('"')
                open_at = head.end() - 1
                sig = signature(self.return_type(head.group(2)), line[open_at + 1:closing(line, open_at)])
                if head.group(1) == "define":
                    local = re.search(r"\b(internal|private)\b", head.group(2)) is not None
                    self.defined[name] = (local, sig)
                    self.direct[name], self.indirect[name] = set(), set()
                    current = name
                else:
                    self.declared[name] = sig
                continue
            if line.startswith("}"):
                current = None
                continue
            if line.startswith("attributes ") or line.startswith("!") or line.startswith("declare"):
                continue
            callee_at = None
            call = re.search(r"\b(call|invoke) ", line)
            if call and current is not None:
                target = re.compile(NAME + r"\(").search(line, call.end())
                if target:
                    callee = target.group(1)
                    callee_at = target.start()
                    args = line[target.end():closing(line, target.end() - 1)]
                    if callee.startswith("@"):
                        name = callee[1:].strip('"')
                        for prefix, function in MEMORY_INTRINSICS.items():
                            if name.startswith(prefix + "."):
                                name = function
                        if not name.startswith("llvm."):
                            self.direct[current].add(name)
                    else:
                        ret = line[call.end():target.start()]
                        ret = re.sub(r"\(.*\)\s*$", "", ret.strip()) if ret.strip().endswith(")") else ret
                        self.indirect[current].add((signature(ret, args), None))
            for use in re.finditer(r"@(\"[^\"]+\"|[-\w.$]+)", line):
                if use.start() == callee_at:
                    continue
                name = use.group(1).strip('"')
                self.taken.add(name)
                if re.search(r"bitcast \([^@]*@" + re.escape(use.group(1)) + r" to", line):
                    self.cast.add(name)

    @staticmethod
    def return_type(text):
        return normal_type(text)


def base_name(name):
    """The unqualified function name of an MS (firmware) or Itanium (host) mangled name."""
    if name.startswith("?"):
        return name[1:].split("@", 1)[0]
    if name.startswith("_Z"):
        rest, last = name[2:], name
        nested = rest.startswith("N")
        rest = rest[1:] if nested else rest
        while True:
            rest = rest[1:] if rest.startswith("L") else rest
            digits = re.match(r"\d+", rest)
            if not digits:
                return last
            n = int(digits.group())
            last, rest = rest[digits.end():digits.end() + n], rest[digits.end() + n:]
            if not nested or rest.startswith("E"):
                return last
    return name


def host_types(build):
    """From the host IR built with call-type checks: the C++ function types each function
    calls through pointers, and each function's own type (both by unqualified name)."""
    calls, own = {}, {}
    for path in glob.glob(os.path.join(build, "host", "**", "*.ll"), recursive=True):
        text = open(path).read()
        ids = dict(re.findall(r'^(![0-9]+) = !\{i64 0, !"([^"]+)"\}', text, re.M))
        current = None
        for line in text.splitlines():
            head = re.match(r"define .*?" + NAME + r"\(", line)
            if head:
                current = base_name(head.group(1)[1:].strip('"'))
                types = {ids[t] for t in re.findall(r"!type (![0-9]+)", line) if t in ids}
                own.setdefault(current, set()).update(t for t in types if not t.endswith(".generalized"))
                calls.setdefault(current, set())
            elif line.startswith("}"):
                current = None
            elif current is not None:
                calls[current].update(re.findall(r'@llvm\.type\.test\([^,]+, metadata !"([^"]+)"\)', line))
    return calls, own


def read_frames(build):
    frames = {}
    for path in glob.glob(os.path.join(build, "src", "**", "*.su"), recursive=True) + \
            glob.glob(os.path.join(build, "firmware", "**", "*.su"), recursive=True):
        module = path[:-3] + ".ll"
        for line in open(path):
            where, size, kind = line.rstrip("\n").split("\t")
            name = where.split(":", 1)[1] if where.startswith(module) else where.rsplit(":", 1)[1]
            if kind != "static":
                sys.exit(f"stack check: {name} has a frame of {kind} size")
            frames[(module, name)] = int(size)
    return frames


def object_calls(obj):
    """Direct call and jump targets per function in the object, from its relocations."""
    out = subprocess.run(["llvm-objdump", "-dr", "--no-show-raw-insn", obj], capture_output=True,
                         text=True, check=True).stdout
    calls, current, branch = {}, None, False
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            current = head.group(1)
            calls.setdefault(current, set())
            continue
        if re.search(r"\t(callq|jmp|jmpq)\t(?!\*)", line):
            branch = True
            continue
        reloc = re.search(r"IMAGE_REL_AMD64_REL32\s+(\S+)", line)
        if reloc and branch and current is not None:
            calls[current].add(reloc.group(1))
        branch = False
    return calls


def main():
    build, budget = sys.argv[1], int(sys.argv[2])
    paths = glob.glob(os.path.join(build, "src", "**", "*.ll"), recursive=True) + \
        glob.glob(os.path.join(build, "firmware", "**", "*.ll"), recursive=True)
    modules = [Module(p) for p in sorted(paths)]
    host_calls, host_own = host_types(build)
    if not host_own:
        sys.exit("stack check: no host IR in " + os.path.join(build, "host"))
    frames = read_frames(build)

    # Graph nodes: (module, name) for functions of internal linkage, ("", name) otherwise.
    def node(module, name):
        if name in module.defined and module.defined[name][0]:
            return (module.path, name)
        return ("", name)

    frame, signature_of, edges, call_sites = {}, {}, {}, {}
    taken, any_call = set(), set()
    for m in modules:
        for name, (local, sig) in m.defined.items():
            n = node(m, name)
            frame[n] = max(frame.get(n, 0), frames.get((m.path, name), 0))
            signature_of[n] = sig
            edges.setdefault(n, set()).update(node(m, c) for c in m.direct[name])
            call_sites.setdefault(n, set()).update(m.indirect[name])
        for name in m.taken:
            if name in m.defined or name in m.declared:
                n = node(m, name)
                taken.add(n)
                if name in m.cast:
                    any_call.add(n)
    missing = [n for n in frame if not any(k[1] == n[1] for k in frames)]
    if missing:
        sys.exit("stack check: no frame size for " + ", ".join(n[1] for n in missing[:5]))
    targets = {}
    for n in taken:
        if n in signature_of:
            targets.setdefault(signature_of[n], set()).add(n)

    def same_kind(caller, target):
        called, own = host_calls.get(base_name(caller[1])), host_own.get(base_name(target[1]))
        return not called or not own or bool(called & own)

    for n, sites in call_sites.items():
        for sig, _ in sites:
            edges[n].update(t for t in targets.get(sig, ()) if same_kind(n, t))
            edges[n].update(any_call)
    for n in edges:
        edges[n] = {c for c in edges[n] if c in frame}

    # The object must call nothing the IR does not.
    for m in modules:
        obj = m.path[:-3] + ".obj"
        for function, callees in object_calls(obj).items():
            n = node(m, function)
            if n not in edges:
                continue
            known = {c[1] for c in edges[n]}
            extra = {c for c in callees if c not in known and c != function}
            if extra:
                sys.exit(f"stack check: {function} in {obj} calls {sorted(extra)} beyond its IR call graph")

    depth, best = {}, {}

    def walk(n, path):
        if n in depth:
            return depth[n]
        if n in path:
            cycle = path[path.index(n):] + [n]
            sys.exit("stack check: recursion: " + " -> ".join(c[1] for c in cycle))
        worst, via = 0, None
        for c in sorted(edges.get(n, ())):
            d = walk(c, path + [n])
            if d > worst:
                worst, via = d, c
        depth[n], best[n] = frame[n] + 8 + worst, via
        return depth[n]

    for n in sorted(frame):
        walk(n, [])

    def chain(n):
        out = []
        while n is not None:
            out.append(f"{base_name(n[1])} {frame[n]}")
            n = best[n]
        return out

    worst_frame = max(frame, key=lambda n: frame[n])
    print(f"stack: {len(frame)} functions, largest frame {frame[worst_frame]} bytes ({base_name(worst_frame[1])}); "
          f"indirect calls matched by signature against {len(taken)} address-taken functions")
    failed = False
    roots = [n for n in frame if any(n[1].startswith(r) for r in ROOTS)]
    if len(roots) != len(ROOTS):
        sys.exit("stack check: missing roots: " + ", ".join(r for r in ROOTS if not any(n[1].startswith(r) for n in roots)))
    others = max((n for n in taken if n in frame and n not in roots), key=lambda n: depth[n])
    for n in sorted(roots, key=lambda r: [i for i, p in enumerate(ROOTS) if r[1].startswith(p)][0]) + [others]:
        label = base_name(n[1]) if n in roots else f"{base_name(n[1])} (deepest other function the platform may call)"
        print(f"stack: {depth[n]:5d} bytes from {label}")
        print("         " + " -> ".join(chain(n)))
        failed |= depth[n] > budget
    if failed:
        sys.exit(f"stack check: a chain is above the budget of {budget} bytes")
    print(f"stack: every chain within the budget of {budget} bytes")


if __name__ == "__main__":
    main()
