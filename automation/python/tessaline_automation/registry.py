"""The per-user registry file, where a registered module is found by its ProgID, and the module
installed beside this package.

The file is $XDG_DATA_HOME/tessaline/registry (~/.local/share/tessaline/registry when
XDG_DATA_HOME is unset or not absolute): one line per class, the class id in braces, a tab, the
ProgID, a tab, the module's absolute path. The module itself writes it (DllRegisterServer);
other programs may have lines there too, in any encoding.
"""

import os
import sys

from .errors import S_OK, NotRegistered, call_error

PROGID = "Tessaline.Qorvane"
MODULE_NAME = "libtessaline-automation.so"


def registry_path():
    """The per-user registry file: under $XDG_DATA_HOME, else ~/.local/share."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "tessaline", "registry")


def _entries(progid):
    """The (class id, module path) of every line for the ProgID, in the file's order. A line
    that is not UTF-8 is another program's business and is passed over."""
    try:
        with open(registry_path(), "rb") as registry:
            lines = registry.read().split(b"\n")
    except (FileNotFoundError, NotADirectoryError):
        return []
    found = []
    for raw in lines:
        try:
            fields = raw.decode("utf-8").split("\t", 2)
        except UnicodeDecodeError:
            continue
        if len(fields) == 3 and fields[1] == progid:
            found.append((fields[0], fields[2]))
    return found


def installed_module():
    """The module installed together with this package, or None where the package does not come
    from an install (a source tree) or the module is not where the install put it."""
    try:
        from . import _installed
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    # Still in PREFIX/share/tessaline/python: the module is under the same PREFIX, wherever the
    # install was moved to since.
    suffix = os.sep + os.path.normpath(_installed.PACKAGE_DIR)
    if here.endswith(suffix):
        candidates.append(os.path.join(here[: -len(suffix)], _installed.LIBDIR, _installed.MODULE_NAME))
    candidates.append(_installed.MODULE)  # copied elsewhere (pip install): where the install put it
    return next((path for path in candidates if os.path.isfile(path)), None)


def register_command():
    """The command that registers the module with this interpreter and this package."""
    return f"{sys.executable or 'python3'} -m tessaline_automation register"


def _how_to_register():
    module = installed_module()
    if module:
        return f"register the module installed with this package ({module}) with\n    {register_command()}"
    return f"register the module with\n    {register_command()} PATH/TO/{MODULE_NAME}"


def lookup(progid=PROGID):
    """The class id and module path registered for a ProgID. Where several lines name it, the
    first whose module exists; NotRegistered, saying how to register, where none does."""
    entries = _entries(progid)
    for clsid, path in entries:
        if os.path.isfile(path):
            return clsid, path
    if entries:
        missing = ", ".join(path for _, path in entries)
        raise NotRegistered(f"{progid} is registered in {registry_path()} with {missing}, which does not exist; "
                            + _how_to_register())
    raise NotRegistered(f"{progid} is not registered in {registry_path()}; " + _how_to_register())


def _module_for(module_path):
    from ._native import Module

    path = module_path or installed_module()
    if not path:
        raise NotRegistered(f"no module given, and none is installed with this package: give the path of "
                            f"{MODULE_NAME}, as in\n    {register_command()} PATH/TO/{MODULE_NAME}")
    if not os.path.isfile(path):
        raise FileNotFoundError(f"there is no module at {path}")
    return Module.get(os.path.realpath(path))


def register(module_path=None):
    """Registers the module (by default the one installed with this package) in the per-user
    registry file, in place of any line for its class or its ProgID; returns its path."""
    module = _module_for(module_path)
    hr = module.DllRegisterServer()
    if hr != S_OK:
        raise call_error(f"DllRegisterServer of {module.path} (into {registry_path()})", hr)
    return module.path


def unregister(module_path=None):
    """Removes the module's lines from the per-user registry file; returns its path."""
    module = _module_for(module_path)
    hr = module.DllUnregisterServer()
    if hr != S_OK:
        raise call_error(f"DllUnregisterServer of {module.path}", hr)
    return module.path
