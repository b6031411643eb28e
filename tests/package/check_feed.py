#!/usr/bin/env python3
"""Checks the OpenWrt feed in openwrt/: each package Makefile has the parts an
OpenWrt SDK needs, names only dependencies OpenWrt knows, installs every file
it ships, and builds with options the CMake tree really has.

    check_feed.py REPO            checks REPO/openwrt against REPO's CMake tree
    check_feed.py --self-test REPO
                                  also shows that each fault of a table of
                                  broken copies is reported
"""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = ("object-map", "cloud-bridge", "gw-platform-standins")


def known_packages():
    names = set()
    with open(os.path.join(HERE, "openwrt_libs.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line and not line[0].startswith("@"):
                # opkg's name carries the ABI version (libjson-c2,
                # libsqlite3-0); the Makefiles name the package without it.
                names.add(line[0])
                names.add(re.sub(r"-?[0-9][0-9.]*$", "", line[0]))
    return names


def cmake_version(repo):
    text = open(os.path.join(repo, "CMakeLists.txt")).read()
    m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else None


def cmake_cache_names(repo):
    """Names a -D option can set: option() and set(... CACHE ...) of the tree."""
    names = set()
    for top, dirs, files in os.walk(repo):
        dirs[:] = [d for d in dirs if d not in ("build", ".git", "tests", "openwrt")]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                text = open(os.path.join(top, name)).read()
                names.update(re.findall(r"\boption\(\s*(\w+)", text))
                names.update(re.findall(r"\bset\(\s*(\w+)\s[^)]*\bCACHE\b", text))
    return names


# pkg-config modules the tree may require, and the OpenWrt packages (binary
# packages of DEPENDS, or source packages of PKG_BUILD_DEPENDS) that stage
# each one for a build.
PKG_CONFIG_PROVIDERS = {
    "json-c": {"libjson-c"},
    "lua5.1": {"liblua", "lua"},
    "lua": {"liblua", "lua"},
    "libmosquitto": {"libmosquitto-ssl", "libmosquitto-nossl", "mosquitto"},
    "sqlite3": {"libsqlite3", "sqlite3"},
}

# Source packages of the firmware's generation that a feed may name in
# PKG_BUILD_DEPENDS: OpenWrt names a source by the directory of its Makefile.
KNOWN_SOURCES = {"libjson-c", "lua", "mosquitto", "sqlite3", "openssl", "lua-cjson", "luabitop"}

# The virtual package of the gateway's platform libraries, and the variable
# through which a feed is told another name for it.
PLATFORM_PACKAGE = "gw-platform"


def required_pkg_config_modules(repo):
    """pkg_check_modules and pkg_search_module (... REQUIRED ...) of the top
    CMakeLists.txt and cmake/: the modules every configuration needs (the
    subdirectories' own are conditional on build options). Each entry is a
    tuple of alternatives; a ${VAR} stands for the default of its cache
    variable."""
    modules = set()
    paths = [os.path.join(repo, "CMakeLists.txt")]
    cmake_dir = os.path.join(repo, "cmake")
    if os.path.isdir(cmake_dir):
        paths += [os.path.join(cmake_dir, n) for n in os.listdir(cmake_dir) if n.endswith(".cmake")]
    for path in paths:
        text = open(path).read()
        defaults = {m.group(1): m.group(2).replace(";", " ").split()
                    for m in re.finditer(r'set\(\s*(\w+)\s+"([^"]*)"\s+CACHE', text)}
        for m in re.finditer(r"pkg_(check_modules|search_module)\(\s*\w+\s+REQUIRED\s+(?:IMPORTED_TARGET\s+)?([^)]*)\)", text):
            words = []
            for w in m.group(2).split():
                v = re.fullmatch(r"\$\{(\w+)\}", w)
                words += defaults.get(v.group(1), [w]) if v else [w]
            if m.group(1) == "search_module":
                modules.add(tuple(words))
            else:
                modules.update((w,) for w in words)
    return modules


def parse_makefile(text):
    """Top-level `NAME:=value` assignments and `define NAME` blocks."""
    assigns, blocks, errors = {}, {}, []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^define\s+(\S+)\s*$", line)
        if m:
            name, body = m.group(1), []
            i += 1
            while i < len(lines) and not lines[i].startswith("endef"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                errors.append("define %s has no endef" % name)
            blocks[name] = body
        else:
            m = re.match(r"^([A-Z_]+)\s*[:?+]?=\s*(.*)$", line)
            if m and m.group(1) not in assigns:
                assigns[m.group(1)] = m.group(2)
        i += 1
    return assigns, blocks, errors


def continued(lines, start):
    """The logical line at `start` with its backslash continuations."""
    out = ""
    for line in lines[start:]:
        out += line.rstrip("\\") + " "
        if not line.endswith("\\"):
            break
    return out


def check_package(repo, feed, pkg, known, version, cache_names):
    errors = []
    path = os.path.join(feed, pkg, "Makefile")
    if not os.path.isfile(path):
        return ["%s: no Makefile" % pkg]
    text = open(path).read()
    lines = text.split("\n")
    assigns, blocks, errs = parse_makefile(text)
    errors += ["%s: %s" % (pkg, e) for e in errs]
    code = [l for l in lines if l.strip() and not l.lstrip().startswith("#")]

    def err(msg):
        errors.append("%s: %s" % (pkg, msg))

    if not code or code[0].strip() != "include $(TOPDIR)/rules.mk":
        err("does not start with include $(TOPDIR)/rules.mk")
    order = [l.strip() for l in code if l.startswith("include ")]
    if order[1:3] != ["include $(INCLUDE_DIR)/package.mk", "include $(INCLUDE_DIR)/cmake.mk"]:
        err("needs include $(INCLUDE_DIR)/package.mk, then cmake.mk, after rules.mk")
    if not code or code[-1].strip() != "$(eval $(call BuildPackage,%s))" % pkg:
        err("does not end with $(eval $(call BuildPackage,%s))" % pkg)

    if assigns.get("PKG_NAME") != pkg:
        err("PKG_NAME is %r, not its directory's name" % assigns.get("PKG_NAME"))
    if assigns.get("PKG_VERSION") != version:
        err("PKG_VERSION %r is not the CMake project's version %r" % (assigns.get("PKG_VERSION"), version))
    if not re.fullmatch(r"[1-9][0-9]*", assigns.get("PKG_RELEASE", "")):
        err("PKG_RELEASE is not a positive whole number")
    if assigns.get("PKG_INSTALL") != "1":
        err("PKG_INSTALL:=1 is missing: the install section reads $(PKG_INSTALL_DIR)")
    # Every package variable must be set before package.mk reads it.
    pkg_mk = next((n for n, l in enumerate(lines) if l.strip() == "include $(INCLUDE_DIR)/package.mk"), 0)
    for n, l in enumerate(lines):
        if re.match(r"^PKG_\w+\s*:?=", l) and n > pkg_mk:
            err("%s is set after package.mk" % l.split(":")[0].split("=")[0].strip())

    head = blocks.get("Package/%s" % pkg)
    if head is None:
        err("no define Package/%s" % pkg)
        head = []
    fields = {}
    for l in head:
        m = re.match(r"^\s*([A-Z]+):=(.*)$", l)
        if m:
            fields[m.group(1)] = m.group(2).strip()
    for f in ("SECTION", "CATEGORY", "TITLE", "DEPENDS"):
        if not fields.get(f):
            err("Package/%s has no %s" % (pkg, f))
    depends = fields.get("DEPENDS", "").replace("$(GW_PLATFORM_PACKAGE)", PLATFORM_PACKAGE).split()
    for dep in depends:
        if not dep.startswith("+"):
            err("dependency %s does not select the package (+name)" % dep)
        elif dep[1:] not in known:
            err("dependency %s is not an OpenWrt package we know" % dep)
    build_deps = assigns.get("PKG_BUILD_DEPENDS", "").split()
    for dep in build_deps:
        if dep not in KNOWN_SOURCES:
            err("build dependency %s is not a source package (the directory name of an OpenWrt Makefile)" % dep)
    staged = {d.lstrip("+") for d in depends} | set(build_deps)
    for alternatives in sorted(required_pkg_config_modules(repo)):
        providers = set()
        for module in alternatives:
            providers |= PKG_CONFIG_PROVIDERS.get(module, set())
        if not providers:
            err("the tree requires pkg-config module %s, which the checker maps to no OpenWrt package" % " or ".join(alternatives))
        elif not providers & staged:
            err("the tree requires %s, which no DEPENDS or PKG_BUILD_DEPENDS (%s) stages"
                % (" or ".join(alternatives), " or ".join(sorted(providers))))
    for name in ("PKG_LICENSE", "PKG_MAINTAINER"):
        if not assigns.get(name):
            err("no %s: the SDK's package index and the ipk carry it" % name)
    if assigns.get("PKG_FILE_DEPENDS") != "$(addprefix $(GW_SOURCE_DIR)/,$(GW_SOURCE_PARTS))":
        err("PKG_FILE_DEPENDS does not name the sources Build/Prepare copies: a source change would not rebuild")
    if not any(l.strip() for l in blocks.get("Package/%s/description" % pkg, [])):
        err("no Package/%s/description" % pkg)

    install = blocks.get("Package/%s/install" % pkg)
    if not install:
        err("no Package/%s/install" % pkg)
        install = []
    for block in [b for b in blocks if b.startswith("Build/") or b.endswith("/install")]:
        for l in blocks[block]:
            if l.strip() and not l.startswith("\t"):
                err("%s: recipe line does not start with a tab: %r" % (block, l))
    destinations = set()
    for l in install:
        words = l.split()
        if words and words[0] in ("$(INSTALL_BIN)", "$(INSTALL_DATA)", "$(INSTALL_CONF)"):
            dest = words[-1]
            dest = dest.replace("$(1)", "")
            if dest.endswith("/"):
                dest += os.path.basename(words[-2])
            destinations.add(dest)
            for src in words[1:-1]:
                if src.startswith("./"):
                    if not os.path.isfile(os.path.join(feed, pkg, src)):
                        err("installs %s, which is not in the feed" % src)
    files_dir = os.path.join(feed, pkg, "files")
    if os.path.isdir(files_dir):
        for name in sorted(os.listdir(files_dir)):
            if not any("./files/%s" % name in l for l in install):
                err("files/%s is installed by nothing" % name)
    for conf in [l.strip() for l in blocks.get("Package/%s/conffiles" % pkg, []) if l.strip()]:
        if conf not in destinations:
            err("conffile %s is not installed" % conf)
        if not conf.startswith("/etc/"):
            err("conffile %s is outside /etc" % conf)
    for dest in destinations:
        if dest.startswith("/etc/config/") and dest not in [
                l.strip() for l in blocks.get("Package/%s/conffiles" % pkg, [])]:
            err("%s is not a conffile: an upgrade would overwrite the user's settings" % dest)

    # The SDK builds from a copy of the parts Build/Prepare names.
    parts = assigns.get("GW_SOURCE_PARTS", "").split()
    if "$(GW_SOURCE_PARTS)" not in "".join(blocks.get("Build/Prepare", [])):
        err("Build/Prepare does not copy $(GW_SOURCE_PARTS)")
    for part in parts:
        if not os.path.exists(os.path.join(repo, part)):
            err("GW_SOURCE_PARTS names %s, which the tree does not have" % part)
    top = open(os.path.join(repo, "CMakeLists.txt")).read()
    needed = set(re.findall(r"add_subdirectory\((\w+)\)", top)) - {"tests", "bench"}
    m = re.search(r"foreach\(dir ([^)]*)\)", top)
    if m:
        needed |= set(m.group(1).split()) - {"dir"}
    needed |= set(re.findall(r"include\((cmake)/", top))
    for part in sorted(needed - set(parts)):
        err("GW_SOURCE_PARTS lacks %s, which the top CMakeLists.txt builds" % part)

    options = ""
    for n, l in enumerate(lines):
        if l.startswith("CMAKE_OPTIONS"):
            options += continued(lines, n)
    for name in re.findall(r"-D(\w+)=", options):
        if name not in cache_names:
            err("CMAKE_OPTIONS sets %s, which the CMake tree does not define" % name)
    if "-DBUILD_TESTING=OFF" not in options:
        err("CMAKE_OPTIONS does not turn the tests off")
    return errors


def check_feed(repo, feed):
    known = known_packages()
    version = cmake_version(repo)
    cache_names = cmake_cache_names(repo)
    errors = []
    if not version:
        errors.append("the top CMakeLists.txt has no project VERSION")
    for pkg in PACKAGES:
        errors += check_package(repo, feed, pkg, known, version, cache_names)
    return errors


# Broken copies of the feed and the report each must give: the checker
# catches what an SDK build or an upgrade would trip over.
MUTATIONS = [
    ("cloud-bridge", "PKG_VERSION:=0.3.0", "PKG_VERSION:=9.9.9", "is not the CMake project's version"),
    ("cloud-bridge", "+libjson-c", "+libjson-c +libfoo", "+libfoo is not an OpenWrt package"),
    ("object-map", "+libsqlite3", "libsqlite3", "does not select the package"),
    ("cloud-bridge", "define Package/cloud-bridge/conffiles\n/etc/config/plc\nendef\n", "",
     "/etc/config/plc is not a conffile"),
    ("object-map", "\t$(INSTALL_BIN) ./files/object_map_host.init", "        $(INSTALL_BIN) ./files/object_map_host.init",
     "does not start with a tab"),
    ("gw-platform-standins", "\n$(eval $(call BuildPackage,gw-platform-standins))", "", "does not end with"),
    ("object-map", " host tools", " host", "GW_SOURCE_PARTS lacks tools"),
    ("cloud-bridge", "-DOBJECT_MAP_CONFIG_DIR=", "-DOBJECT_MAP_CONFIG_PATH=", "sets OBJECT_MAP_CONFIG_PATH"),
    ("cloud-bridge", "PKG_BUILD_DEPENDS:=libjson-c lua ", "PKG_BUILD_DEPENDS:=libjson-c ", "requires lua5.1 or lua, which no DEPENDS"),
    ("cloud-bridge", "PKG_BUILD_DEPENDS:=libjson-c lua ", "PKG_BUILD_DEPENDS:=libjson-c liblua ", "build dependency liblua is not a source package"),
    ("object-map", "PKG_FILE_DEPENDS:=", "# PKG_FILE_DEPENDS:=", "a source change would not rebuild"),
    ("gw-platform-standins", "PKG_LICENSE:=Proprietary", "PKG_LICENSE:=", "no PKG_LICENSE"),
    ("cloud-bridge", "./files/plc.config", "./files/plc.conf", "installs ./files/plc.conf"),
    ("object-map", "\t$(INSTALL_DATA) ./files/object_map.config $(1)/etc/config/object_map\n", "",
     "files/object_map.config is installed by nothing"),
]


def self_test(repo):
    failures = []
    for pkg, old, new, expect in MUTATIONS:
        with tempfile.TemporaryDirectory() as tmp:
            feed = os.path.join(tmp, "openwrt")
            shutil.copytree(os.path.join(repo, "openwrt"), feed)
            path = os.path.join(feed, pkg, "Makefile")
            text = open(path).read()
            if old not in text:
                failures.append("mutation of %s: %r not found" % (pkg, old))
                continue
            open(path, "w").write(text.replace(old, new, 1))
            errors = check_feed(repo, feed)
            if not any(expect in e for e in errors):
                failures.append("%s with %r -> %r: expected %r, got %s" % (pkg, old, new, expect, errors))
    return failures


def main(argv):
    args = [a for a in argv[1:] if a != "--self-test"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    repo = os.path.abspath(args[0])
    errors = check_feed(repo, os.path.join(repo, "openwrt"))
    for e in errors:
        print("check_feed: " + e)
    if "--self-test" in argv[1:]:
        for f in self_test(repo):
            print("check_feed: self-test: " + f)
            errors.append(f)
    if not errors:
        print("check_feed: %d packages fine" % len(PACKAGES))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
