"""The module's C surface through ctypes: its layouts, its exported functions, interface calls by
table slot, and the mapping between Python values and BSTRs and VARIANTs.

A BSTR given to the control holds one byte a unit (0 to 255): the control's text is 8-bit, and
those bytes are what goes on the wire. str is encoded (UTF-8 by default) before it becomes units,
and units read back are decoded the same way; bytes pass as they are.
"""

import ctypes
import os
import threading
import uuid

from .errors import DISP_E_OVERFLOW, E_INVALIDARG, E_UNEXPECTED, S_OK, AutomationError, BadArgument, call_error

VT_EMPTY, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_I8 = 0, 2, 3, 5, 8, 11, 20

IID_NULL = "00000000-0000-0000-0000-000000000000"
IID_IDISPATCH = "00020400-0000-0000-C000-000000000046"
IID_ICLASSFACTORY = "00000001-0000-0000-C000-000000000046"
IID_OPTIONS = "A9707491-5EE9-45E0-AE26-77FE5853E6AB"
IID_OUTCOMES = "D475B6CB-FCB2-4262-BFEA-CEDA4DA60B45"
IID_MESSAGES = "ED737D6B-A920-45BE-8C0C-45C07FD79EB0"

HRESULT = ctypes.c_int32
BSTR = ctypes.POINTER(ctypes.c_uint16)


class GUID(ctypes.Structure):
    _fields_ = [("Data1", ctypes.c_uint32), ("Data2", ctypes.c_uint16), ("Data3", ctypes.c_uint16),
                ("Data4", ctypes.c_uint8 * 8)]

    @classmethod
    def parse(cls, text):
        # The structure's memory is the little-endian form of the identifier.
        return cls.from_buffer_copy(uuid.UUID(text.strip("{}")).bytes_le)


class _Value(ctypes.Union):
    _fields_ = [("llVal", ctypes.c_int64), ("lVal", ctypes.c_int32), ("iVal", ctypes.c_int16),
                ("boolVal", ctypes.c_int16), ("dblVal", ctypes.c_double), ("bstrVal", BSTR),
                ("byref", ctypes.c_void_p), ("record", ctypes.c_void_p * 2)]


class VARIANT(ctypes.Structure):
    _fields_ = [("vt", ctypes.c_uint16), ("wReserved1", ctypes.c_uint16), ("wReserved2", ctypes.c_uint16),
                ("wReserved3", ctypes.c_uint16), ("u", _Value)]


class DISPPARAMS(ctypes.Structure):
    _fields_ = [("rgvarg", ctypes.POINTER(VARIANT)), ("rgdispidNamedArgs", ctypes.POINTER(ctypes.c_int32)),
                ("cArgs", ctypes.c_uint32), ("cNamedArgs", ctypes.c_uint32)]


class EXCEPINFO(ctypes.Structure):
    _fields_ = [("wCode", ctypes.c_uint16), ("wReserved", ctypes.c_uint16), ("bstrSource", BSTR),
                ("bstrDescription", BSTR), ("bstrHelpFile", BSTR), ("dwHelpContext", ctypes.c_uint32),
                ("pvReserved", ctypes.c_void_p), ("pfnDeferredFillIn", ctypes.c_void_p), ("scode", ctypes.c_int32)]


for _type, _size in ((GUID, 16), (VARIANT, 24), (DISPPARAMS, 24), (EXCEPINFO, 64)):
    assert ctypes.sizeof(_type) == _size, f"{_type.__name__} is {ctypes.sizeof(_type)} bytes, not {_size}"
assert EXCEPINFO.scode.offset == 56 and VARIANT.u.offset == 8


def method(pointer, index, restype, *argtypes):
    """Entry index of the table of functions of the interface at pointer, callable with its
    arguments (the interface pointer goes first)."""
    table = ctypes.cast(pointer, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
    function = ctypes.CFUNCTYPE(restype, ctypes.c_void_p, *argtypes)(table[index])
    return lambda *args: function(pointer, *args)


def release(pointer):
    return method(pointer, 2, ctypes.c_uint32)()


def query(pointer, iid):
    """The interface iid of the object at pointer (a c_void_p holding one reference)."""
    out = ctypes.c_void_p()
    hr = method(pointer, 0, HRESULT, ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))(
        ctypes.byref(GUID.parse(iid)), ctypes.byref(out))
    if hr != S_OK:
        raise call_error(f"QueryInterface for {iid}", hr)
    return out


class Text:
    """How str becomes the control's 8-bit text and back: encoded with `encoding` (UTF-8 unless
    the caller chose another), decoded with it, and decoded as Latin-1 where the bytes are not
    valid in it (text from a server may be in any encoding; Latin-1 keeps every byte)."""

    def __init__(self, encoding="utf-8"):
        "".encode(encoding)  # an unknown encoding is a LookupError here, not at the first string
        self.encoding = encoding

    def encode(self, value, what):
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        try:
            return value.encode(self.encoding)
        except UnicodeEncodeError as e:
            bad = value[e.start]
            raise BadArgument(f"{what}: the control's text is 8-bit, and {bad!r} (U+{ord(bad):04X}) has no form in "
                              f"{self.encoding}; give bytes, or choose another encoding", E_INVALIDARG) from None

    def decode(self, data):
        try:
            return data.decode(self.encoding)
        except UnicodeDecodeError:
            return data.decode("latin-1")


_modules = {}
_modules_lock = threading.Lock()


class Module:
    """One loaded module, with its exported functions."""

    def __init__(self, path):
        mode = os.RTLD_NOW | os.RTLD_LOCAL
        if os.environ.get("TESSALINE_AUTOMATION_NODELETE"):
            mode |= os.RTLD_NODELETE  # sanitizer runs: symbols stay resolvable at exit
        self.path = path
        self.dll = ctypes.CDLL(path, mode=mode)
        signatures = {
            "DllGetClassObject": (HRESULT, ctypes.POINTER(GUID), ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p)),
            "DllCanUnloadNow": (HRESULT,), "DllRegisterServer": (HRESULT,), "DllUnregisterServer": (HRESULT,),
            "SysAllocStringLen": (BSTR, ctypes.c_void_p, ctypes.c_uint32),
            "SysFreeString": (None, BSTR), "SysStringLen": (ctypes.c_uint32, BSTR),
            "VariantInit": (None, ctypes.POINTER(VARIANT)), "VariantClear": (HRESULT, ctypes.POINTER(VARIANT)),
            "TessalineProcessPendingEvents": (HRESULT, ctypes.c_uint32),
        }
        for name, (restype, *argtypes) in signatures.items():
            function = getattr(self.dll, name)
            function.restype, function.argtypes = restype, argtypes
            setattr(self, name, function)

    @classmethod
    def get(cls, path):
        with _modules_lock:
            if path not in _modules:
                _modules[path] = cls(path)
            return _modules[path]

    def string(self, data):
        """A new BSTR of the bytes, one unit each."""
        units = bytearray(2 * len(data))
        units[0::2] = data  # little-endian: each byte is a unit's low half, the high half 0
        buffer = (ctypes.c_char * len(units)).from_buffer(units) if units else None
        s = self.SysAllocStringLen(buffer, len(data))
        if not s:
            raise MemoryError("SysAllocStringLen")
        return s

    def units(self, s):
        """The units of a BSTR (not freed) as bytes, one a unit; the control gives none above 255."""
        if not s:
            return b""
        raw = ctypes.string_at(s, self.SysStringLen(s) * 2)
        if raw[1::2].strip(b"\0"):
            raise AutomationError("the module returned a string with a unit above 255", E_UNEXPECTED)
        return raw[0::2]

    def take(self, s):
        """The units of a BSTR the call gave us, which is freed."""
        try:
            return self.units(s)
        finally:
            self.SysFreeString(s)

    def variant(self, value, text, what):
        """A VARIANT of a Python value (str through `text`); the caller clears it with VariantClear."""
        v = VARIANT()
        if value is None:
            v.vt = VT_EMPTY
        elif isinstance(value, bool):  # before int: a bool is an int
            v.vt, v.u.boolVal = VT_BOOL, -1 if value else 0
        elif isinstance(value, int):
            if -2**31 <= value < 2**31:
                v.vt, v.u.lVal = VT_I4, value
            elif -2**63 <= value < 2**63:
                v.vt, v.u.llVal = VT_I8, value
            else:
                raise BadArgument(f"{what}: {value} lies beyond 64 bits", DISP_E_OVERFLOW)
        elif isinstance(value, float):
            v.vt, v.u.dblVal = VT_R8, value
        elif isinstance(value, (str, bytes, bytearray, memoryview)):
            v.vt, v.u.bstrVal = VT_BSTR, self.string(text.encode(value, what))
        else:
            raise TypeError(f"{what}: no automation type for {type(value).__name__}")
        return v

    def value(self, v, decode):
        """The Python value of a VARIANT, strings through decode; a Boolean other than -1 or 0
        stays the number it is."""
        if v.vt == VT_EMPTY:
            return None
        if v.vt == VT_BSTR:
            return decode(self.units(v.u.bstrVal))
        if v.vt == VT_BOOL:
            return {-1: True, 0: False}.get(v.u.boolVal, v.u.boolVal)
        if v.vt == VT_I2:
            return v.u.iVal
        if v.vt == VT_I4:
            return v.u.lVal
        raise TypeError(f"a VARIANT of type {v.vt}")

    def create(self, clsid, iid=IID_IDISPATCH):
        """A new object of the class, as the interface iid (a c_void_p holding one reference)."""
        factory = ctypes.c_void_p()
        hr = self.DllGetClassObject(ctypes.byref(GUID.parse(clsid)), ctypes.byref(GUID.parse(IID_ICLASSFACTORY)),
                                    ctypes.byref(factory))
        if hr != S_OK:
            raise call_error("DllGetClassObject", hr)
        try:
            created = ctypes.c_void_p()
            create = method(factory, 3, HRESULT, ctypes.c_void_p, ctypes.POINTER(GUID),
                            ctypes.POINTER(ctypes.c_void_p))
            hr = create(None, ctypes.byref(GUID.parse(iid)), ctypes.byref(created))
            if hr != S_OK:
                raise call_error("CreateInstance", hr)
            return created
        finally:
            release(factory)

    def process_pending_events(self, milliseconds):
        hr = self.TessalineProcessPendingEvents(max(0, min(int(milliseconds), 0xFFFFFFFF)))
        if hr != S_OK:
            raise call_error("TessalineProcessPendingEvents", hr)
