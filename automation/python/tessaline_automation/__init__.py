"""Tessaline's automation module from Python, through ctypes alone.

    ctl = Dispatch("Tessaline.Qorvane")
    ctl.LocalEmailAddress = "alice@example.com"
    ctl.GetMail()
    print(ctl.recNumMess)

Dispatch finds the module by its ProgID in the per-user registry file, creates the control
through the module's class factory and returns an object whose attributes and methods go
through IDispatch::GetIDsOfNames and Invoke. A failure raises AutomationError, which carries
the HRESULT and, for the control's own errors, the scode, source and description of the
EXCEPINFO. The control belongs to the thread that created it.
"""

import ctypes
import os
import threading
import uuid

__all__ = ["AutomationError", "Dispatch", "Module", "process_pending_events", "register", "registry_path",
           "unregister", "lookup"]

# Results, as unsigned 32-bit numbers (ctypes gives them as negative int32).
S_OK = 0
E_NOTIMPL = 0x80004001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009
DISP_E_OVERFLOW = 0x8002000A
RPC_E_WRONG_THREAD = 0x8001010E

VT_EMPTY, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_BOOL, VT_I8 = 0, 2, 3, 5, 8, 11, 20
DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3

PROGID = "Tessaline.Qorvane"
IID_NULL = "00000000-0000-0000-0000-000000000000"
IID_IDISPATCH = "00020400-0000-0000-C000-000000000046"
IID_ICLASSFACTORY = "00000001-0000-0000-C000-000000000046"
IID_OPTIONS = "A9707491-5EE9-45E0-AE26-77FE5853E6AB"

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


def unsigned(hr):
    return hr & 0xFFFFFFFF


class AutomationError(Exception):
    """A call that failed: hresult, and for the control's errors scode, source and description."""

    def __init__(self, what, hresult, scode=None, source=None, description=None, arg_error=None):
        self.hresult = unsigned(hresult)
        self.scode = unsigned(scode) if scode is not None else self.hresult
        self.source, self.description, self.arg_error = source, description, arg_error
        text = f"{what} failed: 0x{self.hresult:08X}"
        if scode is not None:
            text += f" (scode 0x{self.scode:08X} from {source}): {description}"
        super().__init__(text)


def registry_path():
    """The per-user registry file: under $XDG_DATA_HOME, else ~/.local/share."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(data):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "tessaline", "registry")


def lookup(progid):
    """The class id and module path registered for a ProgID."""
    try:
        with open(registry_path(), encoding="utf-8") as registry:
            for line in registry:
                fields = line.rstrip("\n").split("\t", 2)
                if len(fields) == 3 and fields[1] == progid:
                    return fields[0], fields[2]
    except FileNotFoundError:
        pass
    raise LookupError(f"{progid} is not registered in {registry_path()}")


def _method(pointer, index, restype, *argtypes):
    """Entry index of the table of functions of the interface at pointer, callable with its
    arguments (the interface pointer goes first)."""
    table = ctypes.cast(pointer, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
    function = ctypes.CFUNCTYPE(restype, ctypes.c_void_p, *argtypes)(table[index])
    return lambda *args: function(pointer, *args)


def _release(pointer):
    _method(pointer, 2, ctypes.c_uint32)()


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
            "SysAllocStringLen": (BSTR, ctypes.POINTER(ctypes.c_uint16), ctypes.c_uint32),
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

    def string(self, text):
        """A new BSTR of the text, one 16-bit unit per character (UTF-16 for those above U+FFFF)."""
        units = text.encode("utf-16-le")
        count = len(units) // 2
        buffer = (ctypes.c_uint16 * count).from_buffer_copy(units) if count else None
        s = self.SysAllocStringLen(buffer, count)
        if not s:
            raise MemoryError("SysAllocStringLen")
        return s

    def text(self, s):
        """The text of a BSTR (not freed)."""
        if not s:
            return ""
        return ctypes.string_at(s, self.SysStringLen(s) * 2).decode("utf-16-le", errors="surrogatepass")

    def variant(self, value):
        """A VARIANT of a Python value; the caller clears it with VariantClear."""
        v = VARIANT()
        if value is None:
            v.vt = VT_EMPTY
        elif isinstance(value, bool):  # before int: a bool is an int
            v.vt, v.u.boolVal = VT_BOOL, -1 if value else 0
        elif isinstance(value, int):
            if -2**31 <= value < 2**31:
                v.vt, v.u.lVal = VT_I4, value
            else:
                v.vt, v.u.llVal = VT_I8, value
        elif isinstance(value, float):
            v.vt, v.u.dblVal = VT_R8, value
        elif isinstance(value, str):
            v.vt, v.u.bstrVal = VT_BSTR, self.string(value)
        else:
            raise TypeError(f"no automation type for {type(value).__name__}")
        return v

    def value(self, v):
        """The Python value of a VARIANT; a Boolean other than -1 or 0 stays the number it is."""
        if v.vt == VT_EMPTY:
            return None
        if v.vt == VT_BSTR:
            return self.text(v.u.bstrVal)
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
            raise AutomationError("DllGetClassObject", hr)
        try:
            created = ctypes.c_void_p()
            create = _method(factory, 3, HRESULT, ctypes.c_void_p, ctypes.POINTER(GUID),
                             ctypes.POINTER(ctypes.c_void_p))
            hr = create(None, ctypes.byref(GUID.parse(iid)), ctypes.byref(created))
            if hr != S_OK:
                raise AutomationError("CreateInstance", hr)
            return created
        finally:
            _release(factory)


def register(module_path):
    """Registers the module in the per-user registry file."""
    hr = Module.get(os.path.realpath(module_path)).DllRegisterServer()
    if hr != S_OK:
        raise AutomationError("DllRegisterServer", hr)


def unregister(module_path):
    hr = Module.get(os.path.realpath(module_path)).DllUnregisterServer()
    if hr != S_OK:
        raise AutomationError("DllUnregisterServer", hr)


def process_pending_events(milliseconds=0, progid=PROGID):
    """Runs the calling thread's events, waiting at most this long for one (a host waiting for
    FlgBusy after SendMail calls it in its loop)."""
    hr = Module.get(lookup(progid)[1]).TessalineProcessPendingEvents(milliseconds)
    if hr != S_OK:
        raise AutomationError("TessalineProcessPendingEvents", hr)


class Dispatch:
    """A control created by ProgID, driven by name through IDispatch.

    routes ("HOST:PORT=HOST2:PORT2" each) and timeout (seconds) go to the module's options
    interface before anything else is done with the control."""

    def __init__(self, progid, routes=(), timeout=None):
        clsid, path = lookup(progid)
        d = self.__dict__
        d["_module"] = Module.get(path)
        d["_ids"] = {}
        d["_pointer"] = self._module.create(clsid)
        d["_progid"] = progid
        if routes or timeout is not None:
            self._configure(routes, timeout)

    def _configure(self, routes, timeout):
        options = ctypes.c_void_p()
        query = _method(self._pointer, 0, HRESULT, ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))
        hr = query(ctypes.byref(GUID.parse(IID_OPTIONS)), ctypes.byref(options))
        if hr != S_OK:
            raise AutomationError("QueryInterface for ITessalineOptions", hr)
        try:
            for route in routes:
                s = self._module.string(route)
                try:
                    hr = _method(options, 4, HRESULT, BSTR)(s)
                finally:
                    self._module.SysFreeString(s)
                if hr != S_OK:
                    raise AutomationError(f"AddRoute({route!r})", hr)
            if timeout is not None:
                hr = _method(options, 3, HRESULT, ctypes.c_uint32)(int(timeout * 1000))
                if hr != S_OK:
                    raise AutomationError("SetTimeout", hr)
        finally:
            _release(options)

    def close(self):
        """Releases the control; the object is unusable afterwards."""
        pointer = self.__dict__.get("_pointer")
        if pointer:
            self.__dict__["_pointer"] = None
            _release(pointer)

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _id(self, name):
        if name not in self._ids:
            s = self._module.string(name)
            try:
                names = (BSTR * 1)(s)
                dispid = ctypes.c_int32()
                get_ids = _method(self._pointer, 5, HRESULT, ctypes.POINTER(GUID), ctypes.POINTER(BSTR),
                                  ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int32))
                hr = get_ids(ctypes.byref(GUID.parse(IID_NULL)), names, 1, 0, ctypes.byref(dispid))
            finally:
                self._module.SysFreeString(s)
            if unsigned(hr) == DISP_E_UNKNOWNNAME:
                raise AttributeError(f"{self._progid} has no member {name!r}")
            if hr != S_OK:
                raise AutomationError(f"GetIDsOfNames({name!r})", hr)
            self._ids[name] = dispid.value
        return self._ids[name]

    def _invoke(self, what, dispid, flags, args=(), put=False):
        if not self._pointer:
            raise ValueError("the control was closed")
        m = self._module
        # DISPPARAMS holds the arguments last first.
        count = len(args)
        argv = (VARIANT * max(count, 1))()
        result, info, arg_error = VARIANT(), EXCEPINFO(), ctypes.c_uint32(0xFFFFFFFF)
        named = ctypes.c_int32(DISPID_PROPERTYPUT)
        try:
            for i, value in enumerate(reversed(args)):
                argv[i] = m.variant(value)
            params = DISPPARAMS(argv, ctypes.pointer(named) if put else None, count, 1 if put else 0)
            invoke = _method(self._pointer, 6, HRESULT, ctypes.c_int32, ctypes.POINTER(GUID), ctypes.c_uint32,
                             ctypes.c_uint16, ctypes.POINTER(DISPPARAMS), ctypes.POINTER(VARIANT),
                             ctypes.POINTER(EXCEPINFO), ctypes.POINTER(ctypes.c_uint32))
            hr = invoke(dispid, ctypes.byref(GUID.parse(IID_NULL)), 0, flags, ctypes.byref(params),
                        ctypes.byref(result), ctypes.byref(info), ctypes.byref(arg_error))
            if unsigned(hr) == DISP_E_EXCEPTION:
                source, description = m.text(info.bstrSource), m.text(info.bstrDescription)
                for s in (info.bstrSource, info.bstrDescription, info.bstrHelpFile):
                    m.SysFreeString(s)
                raise AutomationError(what, hr, info.scode, source, description)
            if hr != S_OK:
                raise AutomationError(what, hr, arg_error=None if arg_error.value == 0xFFFFFFFF else arg_error.value)
            return m.value(result)
        finally:
            for i in range(count):
                m.VariantClear(ctypes.byref(argv[i]))
            m.VariantClear(ctypes.byref(result))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        dispid = self._id(name)
        try:
            return self._invoke(name, dispid, DISPATCH_PROPERTYGET)
        except AutomationError as e:
            if e.hresult != DISP_E_MEMBERNOTFOUND:
                raise
        # Not a property: a method, called when the caller calls it.
        return lambda *args: self._invoke(name, dispid, DISPATCH_METHOD, args)

    def __setattr__(self, name, value):
        self._invoke(name, self._id(name), DISPATCH_PROPERTYPUT, (value,), put=True)
