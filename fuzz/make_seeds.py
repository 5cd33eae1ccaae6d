#!/usr/bin/env python3
"""Manifest documents for the manifest fuzz targets.

  make_seeds.py small DIR               the checked-in seeds of read_manifest_quickly
  make_seeds.py large DIR [--selector]  documents of 1 MiB and more and at the file-count
                                        limits, written by scripts/fuzz into a scratch corpus;
                                        --selector puts validate_manifest's first byte (the
                                        component the decision names) before each
"""
import hashlib
import json
import os
import sys


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def revision(text):
    return hashlib.sha1(text.encode()).hexdigest()


def entry(path, size=1000, **extra):
    return {"path": path, "sha256": digest(path), "size": size, **extra}


def content_entry(path, kind, size=1000):
    sha = digest(path)
    return {"blocks": [sha], "kind": kind, "path": path, "sha256": sha, "size": size}


def archive(size=4000000):
    sha = digest("archive")
    return {"blocks": [sha], "format": "zip", "sha256": sha, "size": size}


def base(component, files, **members):
    document = {"appId": "Quilvane", "component": component, "files": files, "platform": "linux-x64",
                "provides": {}, "requires": {}, "schema": 2, "sources": {}, "type": "manifest", "version": "1.2.3"}
    document.update(members)
    return document


def launcher(names):
    files = sorted([entry("BUILD.json", 300), entry("quilvane_launcher")] + [entry(n) for n in names],
                   key=lambda f: f["path"].encode())
    return base("launcher", files, archive=archive(), provides={"launcherApi": 3},
                sources={"quilvane-launcher": revision("launcher")})


def system(names, platform="linux-x64"):
    suffix = ".exe" if platform == "win-x64" else ""
    files = [entry("BUILD.json", 300), entry("quilvane_client" + suffix), entry("quilvane_server" + suffix)]
    files = sorted(files + [entry(n) for n in names], key=lambda f: f["path"].encode())
    sources = {name: revision(name) for name in
               ("quilvane-client", "quilvane-engine", "quilvane-game-server", "quilvane-maps")}
    return base("system", files, archive=archive(), platform=platform, sources=sources,
                provides={"contentApi": 4, "mapFormat": ["QVMAP03", "QVMAP04"], "networkProtocol": "qv-net_7"},
                requires={"launcherApi": [2, 3]})


def content(files, bundles):
    return base("content", files, bundles=bundles, requires={"contentApi": [4], "mapFormat": ["QVMAP03"]},
                sources={"quilvane-maps": revision("maps")})


def bundle(name, indexes, usage="base", depends=(), **extra):
    return {"dependsOn": list(depends), "fileIndexes": list(indexes), "id": name, "revision": 1, "usage": usage,
            **extra}


def small_seeds():
    two = [content_entry("assets/a.md", "text"), content_entry("maps/m.qvmap", "map")]
    seeds = {
        # Members written empty, which read as absent ones do but count as written.
        "content-empty-lists": {**content(two, [bundle("core", [0]),
                                                bundle("extra", [1], "optional", ["core"], mapFormat=[])]),
                                "requires": {"contentApi": [4], "mapFormat": []}},
        "content-blocks-empty": content([two[0], {**two[1], "blocks": []}], [bundle("core", [0, 1])]),
        "content-two-blocks": content(
            [{"blocks": [digest("b1"), digest("b2")], "kind": "cinematic", "path": "assets/v/intro.mp4",
              "sha256": digest("v"), "size": 4194305}], [bundle("core", [0])]),
        "content-every-require": base("content", two, bundles=[bundle("core", [0, 1])],
                                      requires={"contentApi": [4, 5], "launcherApi": [1], "mapFormat": ["QVMAP05"]},
                                      provides={"contentApi": 1, "launcherApi": 1, "mapFormat": [],
                                                "networkProtocol": "x"}),
        "launcher-kind": {**launcher([]), "files": [entry("BUILD.json", kind="text"), entry("quilvane_launcher")]},
        "launcher-no-files": {k: v for k, v in launcher([]).items() if k != "files"},
        "launcher-files-text": {**launcher([]), "files": "BUILD.json"},
        "launcher-file-number": {**launcher([]), "files": [1]},
        "launcher-file-unknown": {**launcher([]), "files": [entry("BUILD.json", extra=1)]},
        "launcher-size-text": {**launcher([]), "files": [{**entry("BUILD.json"), "size": "1"}]},
        "launcher-size-2p53": {**launcher([]), "files": [entry("BUILD.json", 9007199254740991)]},
        "launcher-utf8-path": launcher(["données/é.txt"]),
        "launcher-blocks-mistyped": {**launcher([]), "files": [entry("BUILD.json", blocks=[1])]},
        "launcher-empty-files": {**launcher([]), "files": []},
        "launcher-archive-list": {**launcher([]), "archive": []},
        "launcher-unknown-member": {**launcher([]), "signature": "x"},
        "system-win": system(["assets/font/Roboto/Roboto-Italic-VariableFont_wdth,wght.ttf"], "win-x64"),
        "content-bundles-object": content(two, {"core": [0, 1]}),
        "content-provides-list": {**content(two, [bundle("core", [0, 1])]), "provides": []},
    }
    top_array = canonical([launcher([])])
    non_canonical = canonical(launcher([])).replace(b'","', b'", "', 1)
    out = {name: canonical(value) for name, value in seeds.items()}
    out["top-level-array"] = top_array
    out["launcher-space"] = non_canonical
    return out


def large_seeds():
    names = [f"lib/f{i:05}.so" for i in range(5000)]
    system_names = [f"lib/f{i:05}.so" for i in range(49998)]
    files = [content_entry(f"assets/t/f{i:05}.md", "text") for i in range(7000)]
    content_large = canonical(content(files, [bundle("core", range(len(files)))]))
    return {
        # 0 launcher, 1 system, 2 content: validate_manifest's first byte.
        # Counting the entry point and the provenance file (and the server for "system").
        "large-launcher-5000": (0, canonical(launcher(names[:4998]))),
        "large-launcher-5001": (0, canonical(launcher(names[:4999]))),
        "large-system-50000": (1, canonical(system(system_names[:49997]))),
        "large-system-50001": (1, canonical(system(system_names))),
        "large-content": (2, content_large),
        "large-content-space": (2, content_large.replace(b'","', b'", "', 1)),
    }


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("small", "large"):
        sys.exit(__doc__)
    directory = sys.argv[2]
    os.makedirs(directory, exist_ok=True)
    if sys.argv[1] == "small":
        for name, data in small_seeds().items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        return
    selector = "--selector" in sys.argv[3:]
    for name, (component, data) in large_seeds().items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write((bytes([component]) if selector else b"") + data)


if __name__ == "__main__":
    main()
