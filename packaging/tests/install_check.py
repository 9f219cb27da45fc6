#!/usr/bin/env python3
"""Checks the install rules of a build tree:

1. a DESTDIR install lays out exactly the expected tree, with the expected modes;
2. the configuration is created from the template once and never replaced, and an
   install without the config component (the macOS package's) creates none;
3. the launchd property lists and the bundles' Info.plist read with plistlib and
   say what the service needs;
4. the systemd unit passes `systemd-analyze verify` (skipped where that is missing);
5. the installed corvelle_client loads OpenSSL's legacy module from the installed
   tree (Linux, where the dynamic loader reports what it loads).
"""

import argparse
import os
import plistlib
import pty
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", file=sys.stderr)


def install(build_dir, root, components=None):
    env = dict(os.environ, DESTDIR=str(root))
    commands = [["cmake", "--install", str(build_dir)]]
    if components:
        commands = [["cmake", "--install", str(build_dir), "--component", c] for c in components]
    for command in commands:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            sys.exit(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
        yield done.stdout


def expected_tree(path, prefix, legacy_module):
    """{relative path: mode or None} and the folders whose inside is not checked."""
    entries, open_folders = {}, []
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        mode, name = line.split(None, 1)
        if "{legacy_module}" in name and not legacy_module:
            continue
        name = name.replace("{prefix}", prefix.strip("/")).replace("{legacy_module}", legacy_module or "")
        if mode == "*":
            open_folders.append(name[: -len("/**")])
        else:
            entries[name] = int(mode, 8)
    return entries, open_folders


def actual_tree(root):
    """{relative path: mode} of every file and link, and of every empty folder."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            full = os.path.join(folder, name)
            found[os.path.normpath(os.path.join(rel_folder, name))] = os.lstat(full).st_mode & 0o7777
        if not dirs and not files and folder != str(root):
            found[rel_folder + "/"] = os.stat(folder).st_mode & 0o7777
    return found


def check_tree(root, expected, open_folders):
    found = actual_tree(root)
    for name, mode in sorted(expected.items()):
        full = root / name
        if name.endswith("/"):
            if not full.is_dir():
                fail(f"missing folder {name}")
            elif (full.stat().st_mode & 0o7777) != mode:
                fail(f"{name} has mode {full.stat().st_mode & 0o7777:04o}, expected {mode:04o}")
            continue
        if name not in found:
            fail(f"missing {name}")
        elif found[name] != mode:
            fail(f"{name} has mode {found[name]:04o}, expected {mode:04o}")
    for name in sorted(found):
        if name in expected or any(name.startswith(folder + "/") for folder in open_folders):
            continue
        fail(f"unexpected {name}")


def check_configuration(build_dir, root, conf_rel, template):
    conf = root / conf_rel
    if not conf.is_file() or conf.read_bytes() != Path(template).read_bytes():
        fail(f"{conf_rel} is not the shipped template")
    own = b"# the administrator's own settings\nserver_ip 192.0.2.7\n"
    conf.write_bytes(own)
    os.chmod(conf, 0o640)
    log = "".join(install(build_dir, root))
    if conf.read_bytes() != own or (conf.stat().st_mode & 0o777) != 0o640:
        fail(f"a second install replaced the administrator's {conf_rel}")
    if "Keeping" not in log:
        fail("a second install does not say that it keeps the configuration")

    package_root = root.parent / "package-root"
    list(install(build_dir, package_root, ["agent", "desktop"]))
    if (package_root / conf_rel).exists():
        fail(f"the agent and desktop components install {conf_rel}; a package would replace the administrator's file")
    if not (package_root / conf_rel).parent.is_dir():
        fail(f"the agent component does not create the folder of {conf_rel}")
    shutil.rmtree(package_root)


def check_property_lists(args, prefix):
    agent = plistlib.loads(Path(args.agent_plist).read_bytes())
    label = Path(args.agent_plist).stem
    want = {
        "Label": label,
        "ProgramArguments": [f"{prefix}/bin/kestrin_agent", "/etc/kestrin"],
        "RunAtLoad": True,
        "KeepAlive": True,
    }
    for key, value in want.items():
        if agent.get(key) != value:
            fail(f"{label}.plist: {key} is {agent.get(key)!r}, expected {value!r}")
    out, err = agent.get("StandardOutPath", ""), agent.get("StandardErrorPath", "")
    if not out.startswith("/var/log/") or out != err:
        fail(f"{label}.plist: standard output {out!r} and error {err!r} should go to one file under /var/log")
    path = agent.get("EnvironmentVariables", {}).get("PATH", "").split(":")
    for folder in [f"{prefix}/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]:
        if folder not in path:
            fail(f"{label}.plist: PATH {':'.join(path)!r} lacks {folder}")

    bundles = {}
    for item in args.bundle_plists:
        program, file = item.split("=", 1)
        bundles[program] = plistlib.loads(Path(file).read_bytes())
        info = bundles[program]
        if info.get("CFBundleExecutable") != program:
            fail(f"{program} Info.plist: CFBundleExecutable is {info.get('CFBundleExecutable')!r}")
        if info.get("LSMinimumSystemVersion") != args.macos_min:
            fail(f"{program} Info.plist: LSMinimumSystemVersion is {info.get('LSMinimumSystemVersion')!r}, "
                 f"the deployment target is {args.macos_min}")
        if info.get("LSUIElement") is not True:
            fail(f"{program} Info.plist: not an accessory application (LSUIElement)")

    tray = plistlib.loads(Path(args.tray_plist).read_bytes())
    tray_name = Path(args.tray_plist).stem
    program = tray.get("ProgramArguments", [""])[0]
    executable = bundles.get("KestrinTray", {}).get("CFBundleExecutable", "KestrinTray")
    if program != f"/Applications/KestrinTray.app/Contents/MacOS/{executable}":
        fail(f"{tray_name}.plist: starts {program!r}, not the bundle's executable")
    if tray.get("Label") != tray_name or tray.get("RunAtLoad") is not True or tray.get("LimitLoadToSessionType") != "Aqua":
        fail(f"{tray_name}.plist: should be labelled {tray_name}, run at load and only in graphical sessions")


def check_systemd_unit(unit_file, root, prefix):
    agent = f"{prefix}/bin/kestrin_agent"
    text = Path(unit_file).read_text()
    if f"\nExecStart={agent} /etc/kestrin\n" not in text:
        fail(f"{unit_file}: ExecStart should run {agent} /etc/kestrin")
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("systemd unit check skipped: no systemd-analyze on this system")
        return
    # Verified as installed: the program it starts is the one in the DESTDIR tree.
    with tempfile.TemporaryDirectory() as scratch:
        copy = Path(scratch) / Path(unit_file).name
        copy.write_text(text.replace(f"ExecStart={agent} ", f"ExecStart={root}{agent} "))
        done = subprocess.run([analyze, "verify", str(copy)], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        output = (done.stdout + done.stderr).strip()
        if done.returncode != 0 or output:
            fail(f"systemd-analyze verify {Path(unit_file).name} (status {done.returncode}):\n{output}")


def check_client_loads_shipped_module(root, prefix, module):
    if not sys.platform.startswith("linux"):
        print("module check skipped: the dynamic loader's report is read on Linux")
        return
    client = root / prefix.strip("/") / "bin" / "corvelle_client"
    shipped = root / prefix.strip("/") / "lib" / "kestrin_agent" / "ossl-modules" / module
    with tempfile.TemporaryDirectory() as scratch:
        d = Path(scratch)
        password = "des secret"
        for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "plain.key", "-out", d / "cert.pem",
             "-subj", "/CN=kestrin", "-days", "1"],
            ["rsa", "-provider", "legacy", "-provider", "default", "-des", "-traditional", "-in", d / "plain.key",
             "-passout", f"pass:{password}", "-out", d / "des.key"],
        ):
            subprocess.run(["openssl", *map(str, command)], check=True, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        (d / "data").write_text("x\n")

        # A peer that takes the connection and closes it: the key is read before the
        # handshake that then fails.
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.settimeout(30)

        def serve():
            try:
                conn, _ = listener.accept()
                conn.close()
            except OSError:
                pass

        peer = threading.Thread(target=serve, daemon=True)
        peer.start()
        env = {k: v for k, v in os.environ.items() if k != "OPENSSL_MODULES"}
        env["LD_DEBUG"] = "files"
        # The key's password is typed on a terminal.
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen(
                [str(client), "-a", "127.0.0.1", "-p", str(port), "-t", "5", "-r", "1", "-e", str(d / "cert.pem"),
                 "-k", str(d / "des.key"), "-w", str(d / "data")],
                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=scratch, text=True)
            os.write(master, (password + "\n").encode())
            out, err = proc.communicate(timeout=60)
        finally:
            os.close(master)
            os.close(slave)
            listener.close()
        peer.join(5)
        report = [line.strip() for line in err.splitlines() if "legacy" in line or "[err]" in line] + [out.strip()]
        # The client names the module by its resolved place; the scratch directory may
        # lie below a link (macOS's TMPDIR does).
        if f"file={shipped}" not in err and f"file={os.path.realpath(shipped)}" not in err:
            fail(f"the installed corvelle_client did not load {shipped}:\n" + "\n".join(report))
        # With the key decrypted, the client goes on to the handshake, which the peer ends.
        if "failed to load client certificate" in err or "handshake failed" not in err:
            fail("the installed corvelle_client could not use a key encrypted with single DES:\n" + "\n".join(report))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--expected", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--agent-plist", required=True)
    parser.add_argument("--tray-plist", required=True)
    parser.add_argument("--systemd-unit", required=True)
    parser.add_argument("--bundle-plists", nargs="*", default=[])
    parser.add_argument("--macos-min", required=True)
    parser.add_argument("--legacy-module")
    args = parser.parse_args()
    prefix = args.prefix.rstrip("/")

    with tempfile.TemporaryDirectory(prefix="kestrin-install-") as scratch:
        root = Path(scratch) / "root"
        list(install(args.build_dir, root))
        expected, open_folders = expected_tree(args.expected, prefix, args.legacy_module)
        check_tree(root, expected, open_folders)
        check_property_lists(args, prefix)
        check_systemd_unit(args.systemd_unit, root, prefix)
        if args.legacy_module:
            check_client_loads_shipped_module(root, prefix, args.legacy_module)
        check_configuration(args.build_dir, root, "etc/kestrin/kestrin_agent.conf", args.template)

    if failures:
        sys.exit(f"{len(failures)} install check(s) failed")
    print("install checks passed")


if __name__ == "__main__":
    main()
