"""python3 -m tessaline_automation register [PATH] | unregister [PATH] | show

register and unregister take the module installed with this package when no PATH is given."""

import argparse
import sys

from . import registry
from .errors import AutomationError


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tessaline_automation",
                                     description="Registers Tessaline's automation module for this user.")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, words in (("register", "registers"), ("unregister", "unregisters")):
        command = commands.add_parser(name, help=f"{words} the module in {registry.registry_path()}")
        command.add_argument("path", nargs="?", help=f"the module ({registry.MODULE_NAME}); default: the one "
                                                     "installed with this package")
    commands.add_parser("show", help="says which module the ProgID finds")
    arguments = parser.parse_args(argv)
    try:
        if arguments.command == "register":
            print(f"registered {registry.register(arguments.path)} as {registry.PROGID} in {registry.registry_path()}")
        elif arguments.command == "unregister":
            print(f"unregistered {registry.unregister(arguments.path)} from {registry.registry_path()}")
        else:
            clsid, path = registry.lookup()
            print(f"{registry.PROGID}\t{clsid}\t{path}")
    except (AutomationError, OSError) as e:
        print(f"tessaline_automation: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
