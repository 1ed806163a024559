"""The package's build backend: setuptools, run on a copy of this folder.

setuptools writes build/ and an .egg-info folder beside the sources, which fails where the
folder is read-only, as an installed PREFIX/share/tessaline/python is to everyone but its owner.
Building from a copy leaves the folder as it is, writable or not. Editable installs (from a
source tree) build in place.
"""

import contextlib
import os
import shutil
import tempfile

from setuptools import build_meta as _setuptools

_LEFT_OUT = ("build", "dist", "__pycache__")


def _copy_tree(source, target):
    # Files and folders made anew (not copied with their modes): a read-only original gives a
    # writable copy.
    for folder, subfolders, files in os.walk(source):
        subfolders[:] = [name for name in subfolders if name not in _LEFT_OUT and not name.endswith(".egg-info")]
        here = os.path.join(target, os.path.relpath(folder, source))
        os.makedirs(here, exist_ok=True)
        for name in files:
            if not name.endswith((".pyc", ".pyo")):
                shutil.copyfile(os.path.join(folder, name), os.path.join(here, name))


@contextlib.contextmanager
def _in_copy():
    source = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="tessaline-automation-build-") as scratch:
        copy = os.path.join(scratch, "source")
        _copy_tree(source, copy)
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(source)


def _absolute(path):
    return os.path.abspath(path) if path else path


def get_requires_for_build_wheel(config_settings=None):
    with _in_copy():
        return _setuptools.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    with _in_copy():
        return _setuptools.get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    metadata_directory = _absolute(metadata_directory)
    with _in_copy():
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_directory, metadata_directory = _absolute(wheel_directory), _absolute(metadata_directory)
    with _in_copy():
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    sdist_directory = _absolute(sdist_directory)
    with _in_copy():
        return _setuptools.build_sdist(sdist_directory, config_settings)


get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
build_editable = _setuptools.build_editable
