#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the Debian package.

  package_test.py build BUILD_DIR OUT_DIR
      packs BUILD_DIR with cpack into OUT_DIR (the .deb the other commands use)
  package_test.py contents OUT_DIR SOURCE_DIR BUILD_DIR VERSION
      file list, modes, icons, page, control fields, maintainer scripts, validators
  package_test.py scripts SOURCE_DIR
      the maintainer scripts against a stand-in udevadm, in a private mount namespace
  package_test.py install OUT_DIR SOURCE_DIR
      installs the package with apt, runs the installed app under Xvfb, removes it again;
      changes the machine, so it runs only with TONAVIRK_PACKAGE_TEST=1, as root
"""

import glob
import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

from tonavirk_testbed.checks import SKIP, Failure, check
from tonavirk_testbed.processes import running_from

APP_ID = "org.tonavirk.Tonavirk"
APP_DIR = "usr/lib/tonavirk"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
# Packages a user's machine must never be asked to install for the app to run.
BUILD_OR_TEST_ONLY = re.compile(
    r"(-dev|-dbg|-dbgsym)$|^(cmake|ninja-build|pkg-config|build-essential|gcc(-\d+)?|g\+\+(-\d+)?|clang(-\d+)?"
    r"|googletest|libgtest.*|libgmock.*|libbenchmark.*|xvfb|xauth|xdotool|openbox|imagemagick|umockdev"
    r"|libumockdev.*|gir1\.2-umockdev.*|python3-dbusmock|python3-psutil|nginx.*|wrk|librsvg2-bin"
    r"|desktop-file-utils|appstream)$")


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def output(command):
    result = run(command)
    check(result.returncode == 0, "%s failed (%d):\n%s" % (" ".join(command), result.returncode, result.stdout))
    return result.stdout


def the_deb(out_dir):
    debs = glob.glob(os.path.join(out_dir, "*.deb"))
    check(len(debs) == 1, "expected one .deb in %s, found %r" % (out_dir, debs))
    return debs[0]


def entries(deb):
    """path (without ./) -> (mode text, owner, link target or None) for every entry of the data archive."""
    listed = {}
    for line in output(["dpkg-deb", "--contents", deb]).splitlines():
        match = re.match(r"^(\S+) (\S+)\s+\d+ \S+ \S+ \./(.*?)(?: -> (.*))?$", line)
        check(match is not None, "unreadable contents line %r" % line)
        mode, owner, path, target = match.groups()
        listed[path.rstrip("/")] = (mode, owner, target)
    listed.pop("", None)
    return listed


def source_files(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = path
    return found


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                values[key] = value
    return values


def depends_names(depends):
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            name = alternative.strip().split(" ")[0].split(":")[0]
            if name:
                names.add(name)
    return names


# -------------------------------------------------------------------- build

def cmd_build(build_dir, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    result = run(["cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir])
    check(result.returncode == 0, "cpack failed:\n" + result.stdout)
    print(os.path.basename(the_deb(out_dir)))
    return 0


# ----------------------------------------------------------------- contents

def shipped_sources(source_dir):
    """The tree's own files, without build output and test fixtures."""
    for base, folders, names in os.walk(source_dir):
        if base == source_dir:
            folders[:] = [name for name in folders if name not in ("build", "tests") and not name.startswith(".")]
        for name in names:
            yield os.path.relpath(os.path.join(base, name), source_dir)


def expected_paths(source_dir, build_dir):
    """The files the package must hold, and how: 'x' executable, 'f' plain file, or a link target."""
    expected = {
        "usr/bin/tonavirk": "../lib/tonavirk/tonavirk",
        APP_DIR + "/tonavirk": "x",
        "usr/share/applications/%s.desktop" % APP_ID: "f",
        "usr/share/metainfo/%s.metainfo.xml" % APP_ID: "f",
        "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID: "f",
        "usr/share/doc/tonavirk/copyright": "f",
        "usr/share/doc/tonavirk/changelog.gz": "f",
        "usr/share/man/man1/tonavirk.1.gz": "f",
    }
    for size in ICON_SIZES:
        expected["usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID)] = "f"
    for relative in source_files(os.path.join(source_dir, "web")):
        if os.path.basename(relative) != "package.json":  # for the page's tests only
            expected[APP_DIR + "/web/" + relative] = "f"
    expected[APP_DIR + "/web/lib/catalogue.json"] = "f"  # written by the build from the app's catalogue
    # Parts that come with the motion tool and the lid sensor, once the tree has them.
    if os.path.exists(os.path.join(build_dir, "bin", "tonavirk-motion")):
        expected[APP_DIR + "/tonavirk-motion"] = "x"
    for path in shipped_sources(source_dir):
        if path.endswith((".policy", ".policy.in")):
            name = os.path.basename(path)
            name = name[:-len(".in")] if name.endswith(".in") else name
            expected["usr/share/polkit-1/actions/" + name] = "f"
        elif path.endswith(".rules") and "udev" in path:
            expected["usr/lib/udev/rules.d/" + os.path.basename(path)] = "f"
    return expected


def check_file_list(listed, expected):
    files = {path: value for path, value in listed.items() if not value[0].startswith("d")}
    check(set(files) == set(expected),
          "the package's files differ from the expected ones:\n  missing: %s\n  unexpected: %s"
          % (sorted(set(expected) - set(files)), sorted(set(files) - set(expected))))
    for path, (mode, owner, target) in listed.items():
        check(path == "usr" or path.startswith("usr/"), "%s lies outside /usr" % path)
        check(owner == "root/root", "%s is owned by %s" % (path, owner))
        how = expected.get(path, "d")
        wanted = {"x": "-rwxr-xr-x", "f": "-rw-r--r--", "d": "drwxr-xr-x"}.get(how, "lrwxrwxrwx")
        check(mode == wanted, "%s has mode %s, expected %s" % (path, mode, wanted))
        if how not in ("x", "f", "d"):
            check(target == how, "%s links to %s, expected %s" % (path, target, how))


def check_policies(root):
    """Every polkit action that names a program names the one the package installs."""
    for policy in glob.glob(os.path.join(root, "usr/share/polkit-1/actions/*.policy")):
        actions = ElementTree.parse(policy).getroot().findall("action")
        check(actions, "%s defines no action" % os.path.basename(policy))
        for action in actions:
            for note in action.findall("annotate[@key='org.freedesktop.policykit.exec.path']"):
                program = (note.text or "").strip()
                check(os.path.isfile(root + program) and os.access(root + program, os.X_OK),
                      "action %s runs %r, which the package does not install"
                      % (action.get("id"), program))


def check_payload(root, source_dir):
    for relative, path in source_files(os.path.join(source_dir, "web")).items():
        if os.path.basename(relative) == "package.json":
            continue
        check(sha(os.path.join(root, APP_DIR, "web", relative)) == sha(path),
              "the packaged page file %s differs from the source" % relative)
    for size in ICON_SIZES:
        png = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
        check(png_size(png) == (size, size), "the %d px icon is %dx%d" % ((size,) + png_size(png)))
    for program in ("tonavirk", "tonavirk-motion"):
        path = os.path.join(root, APP_DIR, program)
        if os.path.exists(path):
            sections = output(["readelf", "--section-headers", "--wide", path])
            check(".debug_info" not in sections, "%s is not stripped" % program)


def check_metadata(root, version):
    desktop = os.path.join(root, "usr/share/applications/%s.desktop" % APP_ID)
    metainfo = os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % APP_ID)

    result = run(["desktop-file-validate", desktop])
    check(result.returncode == 0 and not result.stdout.strip(),
          "desktop-file-validate:\n" + result.stdout)
    print("desktop-file-validate: no errors, no warnings")
    result = run(["appstreamcli", "validate", "--no-net", "--no-color", metainfo])
    check(result.returncode == 0 and not re.search(r"^[EW]:", result.stdout, re.M),
          "appstreamcli validate:\n" + result.stdout)
    print("appstreamcli validate --no-net: " + result.stdout.strip().splitlines()[-1])

    entry = desktop_entry(desktop)
    check(entry.get("Icon") == APP_ID, "the desktop entry's icon is %r" % entry.get("Icon"))
    command = entry.get("Exec", "").split(" ")[0]
    check(os.path.lexists(os.path.join(root, "usr/bin", command)), "Exec=%s is not in /usr/bin" % command)
    with open(metainfo) as f:
        text = f.read()
    launchable = re.search(r'<launchable type="desktop-id">([^<]+)</launchable>', text)
    check(launchable and launchable.group(1) == os.path.basename(desktop),
          "the metainfo launches %r" % (launchable and launchable.group(1)))
    with gzip.open(os.path.join(root, "usr/share/doc/tonavirk/changelog.gz"), "rt") as f:
        latest = re.match(r"tonavirk \(([^)]+)\)", f.readline())
    check(latest and latest.group(1) == version,
          "the newest changelog entry is %r, the project is at %s" % (latest and latest.group(1), version))
    release = re.search(r'<release version="([^"]+)"', text)
    check(release and release.group(1) == version,
          "the newest release in the metainfo is %r, the project is at %s" % (release and release.group(1), version))


def check_control(deb, version, source_dir, work):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Section"):
        fields[name] = output(["dpkg-deb", "--field", deb, name]).strip()
    print("Depends: " + fields["Depends"])
    check(fields["Package"] == "tonavirk", "package name %r" % fields["Package"])
    check(fields["Version"] == version, "package version %r, project %s" % (fields["Version"], version))
    arch = output(["dpkg", "--print-architecture"]).strip()
    check(fields["Architecture"] == arch, "architecture %r on %s" % (fields["Architecture"], arch))
    check(fields["Maintainer"], "no maintainer")
    names = depends_names(fields["Depends"])
    for needed in ("pkexec", "libc6", "libgtk-4-1", "libadwaita-1-0"):
        check(needed in names, "%s is not in Depends" % needed)
    check(any(name.startswith("libwebkitgtk-6.0") for name in names), "libwebkitgtk-6.0 is not in Depends")
    wrong = sorted(name for name in names if BUILD_OR_TEST_ONLY.search(name))
    check(not wrong, "Depends names build or test packages: %r" % wrong)

    control = os.path.join(work, "control")
    output(["dpkg-deb", "--control", deb, control])
    for script in ("postinst", "postrm"):
        path = os.path.join(control, script)
        check(os.path.isfile(path), "the package has no %s" % script)
        check(os.stat(path).st_mode & 0o777 == 0o755, "%s has mode %o" % (script, os.stat(path).st_mode & 0o777))
        check(sha(path) == sha(os.path.join(source_dir, "packaging", "debian", script)),
              "the packaged %s is not the one in packaging/debian" % script)


def check_lintian(deb):
    result = run(["lintian", "--fail-on", "error", deb])
    findings = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    check(result.returncode == 0, "lintian finds errors:\n" + "\n".join(findings))
    print("lintian: %s" % ("; ".join(findings) if findings else "no errors, no warnings"))


def check_licence(deb):
    """The package states its licence the way Debian reads it: nothing pedantic lintian
    says about copyright or licences, and no section a stripped binary should not carry."""
    result = run(["lintian", "--pedantic", "--display-info", deb])
    found = [line for line in result.stdout.splitlines()
             if re.match(r"^[EWIPX]: ", line) and re.search(r"copyright|licen[cs]e|binary-has-unneeded-section", line)]
    check(not found, "lintian --pedantic on copyright, licences and sections:\n" + "\n".join(found))
    print("lintian --pedantic: nothing on copyright, licences or unneeded sections")


# Lintian's tags for programs built without Debian's hardening flags.
HARDENING_TAGS = ["hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro",
                  "hardening-no-pie"]


def check_hardening(deb, root):
    """Every program the package ships is hardened as dpkg-buildflags would have it."""
    result = run(["lintian", "--display-info", "--tags", ",".join(HARDENING_TAGS), deb])
    found = [line for line in result.stdout.splitlines() if re.match(r"^[EWIP]: ", line)]
    check(not found, "lintian finds programs without hardening:\n" + "\n".join(found))
    folder = os.path.join(root, APP_DIR)
    programs = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    programs.append(path)
    check(programs, "no programs in /" + APP_DIR)
    if not shutil.which("hardening-check"):
        print("lintian: no hardening tags; hardening-check (devscripts) is not installed")
        return
    # PIE, stack protector, FORTIFY, RELRO and BIND_NOW; not control-flow protection, which
    # Debian's C runtime objects do not carry.
    for program in programs:
        result = run(["hardening-check", "--nocfprotection", program])
        check(result.returncode == 0, "hardening-check:\n" + result.stdout)
    print("lintian: no hardening tags; hardening-check passes for %s"
          % ", ".join(os.path.basename(p) for p in programs))


def cmd_contents(out_dir, source_dir, build_dir, version):
    deb = the_deb(out_dir)
    work = tempfile.mkdtemp(prefix="tonavirk-deb-")
    try:
        listed = entries(deb)
        check_file_list(listed, expected_paths(source_dir, build_dir))
        root = os.path.join(work, "root")
        output(["dpkg-deb", "--extract", deb, root])
        check_payload(root, source_dir)
        check_policies(root)
        check_metadata(root, version)
        check_control(deb, version, source_dir, work)
        check_lintian(deb)
        check_licence(deb)
        check_hardening(deb, root)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for path in sorted(listed):
        mode, _, target = listed[path]
        if not mode.startswith("d"):
            print("  /" + path + (" -> " + target if target else ""))
    return 0


# ------------------------------------------------------------------ scripts

# script, its argument, /run/udev present, the stand-in udevadm ('ok', 'fails', None: not installed),
# and the calls expected of it.
RELOAD = ["control --reload-rules", "trigger --subsystem-match=hidraw --action=change"]
SCRIPT_CASES = [
    ("postinst", "configure", True, "ok", RELOAD),
    ("postinst", "configure", True, "fails", RELOAD),
    ("postinst", "configure", True, None, []),
    ("postinst", "configure", False, "ok", []),  # udev not running: a container or a chroot
    ("postinst", "abort-upgrade", True, "ok", []),
    ("postrm", "remove", True, "ok", RELOAD),
    ("postrm", "purge", True, "fails", RELOAD),
    ("postrm", "remove", False, "ok", []),
    ("postrm", "upgrade", True, "ok", []),
]


def cmd_scripts(source_dir):
    if os.geteuid() != 0 or run(["unshare", "--mount", "true"]).returncode != 0:
        print("SKIP: the maintainer scripts run in a private mount namespace, which needs root")
        return SKIP
    failures = []
    for script, argument, udev_running, udevadm, calls in SCRIPT_CASES:
        work = tempfile.mkdtemp(prefix="tonavirk-scripts-")
        try:
            tools = os.path.join(work, "bin")
            os.makedirs(tools)
            log = os.path.join(work, "calls")
            open(log, "w").close()
            if udevadm:
                with open(os.path.join(tools, "udevadm"), "w") as f:
                    f.write('#!/bin/sh\necho "$*" >> "%s"\nexit %d\n' % (log, 0 if udevadm == "ok" else 1))
                os.chmod(os.path.join(tools, "udevadm"), 0o755)
            # A fresh /run in this namespace only: /run/udev exists exactly when the case says so.
            setup = "mount -t tmpfs tmpfs /run && %s PATH=%s exec /bin/sh \"$0\" \"$@\"" % (
                "mkdir /run/udev &&" if udev_running else "", tools)
            path = os.path.join(source_dir, "packaging", "debian", script)
            result = run(["unshare", "--mount", "/bin/sh", "-c", setup, path, argument])
            with open(log) as f:
                made = f.read().splitlines()
            name = "%s %s (udev %s, udevadm %s)" % (script, argument, "running" if udev_running else "absent",
                                                    udevadm or "missing")
            if result.returncode != 0:
                failures.append("%s exited %d:\n%s" % (name, result.returncode, result.stdout))
            elif made != calls:
                failures.append("%s called udevadm with %r, expected %r" % (name, made, calls))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    check(not failures, "\n".join(failures))
    return 0


# ------------------------------------------------------------------ install

def installed_status():
    result = run(["dpkg-query", "--show", "--showformat=${Status}", "tonavirk"])
    return result.stdout.strip() if result.returncode == 0 else ""


def apt(*arguments):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = run(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=600"] + list(arguments), env=env)
    check(result.returncode == 0, "apt-get %s failed:\n%s" % (" ".join(arguments), result.stdout[-4000:]))
    return result.stdout


def cmd_install(out_dir, source_dir):
    if os.environ.get("TONAVIRK_PACKAGE_TEST") != "1":
        print("SKIP: this test installs and removes the tonavirk package on this machine; "
              "set TONAVIRK_PACKAGE_TEST=1 to run it (scripts/test.sh does when CI=true)")
        return SKIP
    if os.geteuid() != 0:
        print("SKIP: installing a package needs root")
        return SKIP
    if installed_status():
        print("SKIP: a tonavirk package is already on this machine (%s); it is left alone" % installed_status())
        return SKIP

    deb = os.path.abspath(the_deb(out_dir))
    listed = entries(deb)
    folders = sorted(path for path, value in listed.items() if value[0].startswith("d"))
    new_folders = [path for path in folders if not os.path.lexists("/" + path)]
    try:
        apt("install", deb)
        check(installed_status() == "install ok installed", "after apt-get install: %r" % installed_status())
        for path, (mode, _, _) in listed.items():
            check(os.path.lexists("/" + path), "/%s is missing after the install" % path)
        check(os.path.realpath("/usr/bin/tonavirk") == "/" + APP_DIR + "/tonavirk",
              "/usr/bin/tonavirk resolves to %s" % os.path.realpath("/usr/bin/tonavirk"))
        print("installed: apt-get install %s" % os.path.basename(deb))

        # The installed page, found through the /usr/bin link, shows live readings.
        work = tempfile.mkdtemp(prefix="tonavirk-installed-")
        try:
            shot = os.path.join(work, "screenshot.png")
            result = run([os.path.join(source_dir, "tests", "support", "with-xvfb"), "-s", "-screen 0 1600x1000x24",
                          "dbus-run-session", "--",
                          os.path.join(source_dir, "scripts", "run.sh"), "--under-xvfb", "/usr/bin/tonavirk", shot],
                         timeout=180)
            check(result.returncode == 0, "the installed app did not show live readings:\n" + result.stdout)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("ran: /usr/bin/tonavirk loaded its page and showed live readings")
    finally:
        if installed_status():
            apt("remove", "--purge", "tonavirk")

    check(installed_status() in ("", "unknown ok not-installed"), "after the purge: %r" % installed_status())
    left = ["/" + path for path, value in listed.items() if not value[0].startswith("d")
            and os.path.lexists("/" + path)]
    left += ["/" + path for path in new_folders if os.path.lexists("/" + path)]
    check(not left, "left behind after apt-get remove --purge: %r" % left)
    running = ["%d (%s)" % found for found in running_from("/" + APP_DIR)]
    check(not running, "still running after the removal: %r" % running)
    print("removed: apt-get remove --purge tonavirk left no file and no process behind")
    return 0


def main(argv):
    commands = {"build": (cmd_build, 2), "contents": (cmd_contents, 4), "scripts": (cmd_scripts, 1),
                "install": (cmd_install, 2)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        print(__doc__)
        return 2
    try:
        return commands[argv[1]][0](*argv[2:])
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
