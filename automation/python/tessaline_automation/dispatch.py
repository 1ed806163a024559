"""Dispatch: the control by name through IDispatch, with its options and outcomes through the
module's own interfaces."""

import ctypes
import time

from . import _native as native
from .errors import (DISP_E_EXCEPTION, DISP_E_MEMBERNOTFOUND, DISP_E_UNKNOWNNAME, E_INVALIDARG, E_UNEXPECTED,
                     FACILITY_CONTROL,
                     S_OK, BadArgument, TooLate, call_error, control_error, unsigned)
from .outcomes import RETRIEVAL_STATES, SEND_STATES, Kept, RetrievalOutcome, SendOutcome
from .registry import PROGID, lookup

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
DISPID_SENDMAIL = 0x60030001

PROTOCOL_SMTP, PROTOCOL_POP3 = 1, 2
SECURITY = {"none": 0, "starttls": 1, "tls": 2}
PIPELINING = {"off": 0, "auto": 1, "on": 2}
LIST_DELETED, LIST_UNCONFIRMED, LIST_KEPT = 0, 1, 2

_int32, _uint32 = ctypes.c_int32, ctypes.c_uint32
_P = ctypes.POINTER

# ITessalineOptions, by slot after IUnknown's three: (slot, argument types).
_SET_TIMEOUT = (3, _uint32)
_ADD_ROUTE = (4, native.BSTR)
_SET_SECURITY = (5, _int32, _int32)
_SET_SERVER = (6, _int32, native.BSTR)
_SET_PORT = (7, _int32, _uint32)
_SET_CA_FILE = (8, native.BSTR)
_SET_SMTP_USER = (9, native.BSTR)
_SET_SMTP_PASSWORD = (10, native.BSTR)
_SET_INSECURE_SKIP_VERIFY = (11, ctypes.c_int16)
_SET_INSECURE_AUTH = (12, ctypes.c_int16)
_SET_PIPELINING = (13, _int32)
_GET_REFUSAL = 14

_LONGEST_TIMEOUT = 24 * 3600  # seconds; the control refuses more


def _choice(what, value, choices):
    if value not in choices:
        raise BadArgument(f"{what} is {value!r}; it must be one of " + ", ".join(map(repr, choices)), E_INVALIDARG)
    return choices[value]


def _port(what, value):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 65535:
        raise BadArgument(f"{what} is {value!r}; it must be a port from 1 to 65535 (0: the protocol's own)",
                          E_INVALIDARG)
    return value


class Dispatch:
    """A control created by ProgID, driven by name through IDispatch.

    Properties read and write as attributes, methods are called as methods: ctl.sendSubject = "Hi",
    ctl.SendMail(), ctl.recNumMess. Text goes to the control as bytes: str encoded with `encoding`
    (UTF-8, as the command-line host sends it), bytes as they are; text read back is decoded the
    same way, or as Latin-1 where it is not valid in it. ctl.raw gives the bytes themselves.

    The keyword options (see configure) go to the control before anything else is done with it.
    The control belongs to the thread that created it; released on another thread (by the
    garbage collector, say), it is destroyed by its own thread's next process_pending_events."""

    def __init__(self, progid=PROGID, *, encoding="utf-8", **options):
        clsid, path = lookup(progid)
        d = self.__dict__
        d["_text"] = native.Text(encoding)
        d["_module"] = native.Module.get(path)
        d["_ids"] = {}
        d["_progid"] = progid
        d["_pointer"] = self._module.create(clsid)
        d["_release"] = native.release
        d["_conversation"] = False  # a SendMail's conversation may be under way
        if options:
            try:
                self.configure(**options)
            except BaseException:
                self.close()
                raise

    # ---- options ----

    def configure(self, *, routes=(), timeout=None, smtp_security=None, pop3_security=None, smtp_server=None,
                  pop3_server=None, smtp_port=None, pop3_port=None, ca_file=None, smtp_user=None, smtp_password=None,
                  insecure_skip_verify=None, insecure_auth_without_tls=None, pipelining=None):
        """Sets the control's options; only before its first SendMail, GetMail or SetMessNum
        (TooLate afterwards). A value left None keeps the control's default.

        routes: "HOST:PORT=HOST2:PORT2" each; timeout: seconds for a connection and each reply;
        smtp_security, pop3_security: "none", "starttls" or "tls" (TLS from the first byte, on
        465 and 995); smtp_server, pop3_server: the servers' names (default: "mail." plus the
        domain of LocalEmailAddress), also the names the certificates must carry; smtp_port,
        pop3_port: other ports; ca_file: the PEM file of the authorities to trust (default: the
        system's); smtp_user, smtp_password: the SMTP log-in when it is not LocalEmailAddress and
        LocalPassword; insecure_skip_verify: accept any certificate (tests only);
        insecure_auth_without_tls: authenticate over a plain connection too; pipelining:
        "off", "auto" or "on" for GetMail."""
        if isinstance(routes, (str, bytes)):
            routes = [routes]
        steps = [(f"route {route!r}", _ADD_ROUTE, route) for route in routes]
        if timeout is not None:
            if not 0 < timeout <= _LONGEST_TIMEOUT:
                raise BadArgument(f"timeout is {timeout!r} s; it must lie above 0 and at most 24 hours",
                                  E_INVALIDARG)
            steps.append(("timeout", _SET_TIMEOUT, max(1, round(timeout * 1000))))
        for what, value, protocol in (("smtp_security", smtp_security, PROTOCOL_SMTP),
                                      ("pop3_security", pop3_security, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_SECURITY, protocol, _choice(what, value, SECURITY)))
        for what, value, protocol in (("smtp_server", smtp_server, PROTOCOL_SMTP),
                                      ("pop3_server", pop3_server, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_SERVER, protocol, value))
        for what, value, protocol in (("smtp_port", smtp_port, PROTOCOL_SMTP), ("pop3_port", pop3_port, PROTOCOL_POP3)):
            if value is not None:
                steps.append((what, _SET_PORT, protocol, _port(what, value)))
        for what, value, slot in (("ca_file", ca_file, _SET_CA_FILE), ("smtp_user", smtp_user, _SET_SMTP_USER),
                                  ("smtp_password", smtp_password, _SET_SMTP_PASSWORD)):
            if value is not None:
                steps.append((what, slot, value))
        for what, value, slot in (("insecure_skip_verify", insecure_skip_verify, _SET_INSECURE_SKIP_VERIFY),
                                  ("insecure_auth_without_tls", insecure_auth_without_tls, _SET_INSECURE_AUTH)):
            if value is not None:
                steps.append((what, slot, -1 if value else 0))
        if pipelining is not None:
            steps.append(("pipelining", _SET_PIPELINING, _choice("pipelining", pipelining, PIPELINING)))

        options = native.query(self._live(), native.IID_OPTIONS)
        try:
            for what, (slot, *argtypes), *args in steps:
                self._set_option(options, what, slot, argtypes, args)
        finally:
            native.release(options)

    def _set_option(self, options, what, slot, argtypes, args):
        m = self._module
        strings = []
        try:
            values = []
            for argtype, value in zip(argtypes, args):
                if argtype is native.BSTR:
                    strings.append(m.string(self._text.encode(value, what)))
                    value = strings[-1]
                values.append(value)
            hr = unsigned(native.method(options, slot, native.HRESULT, *argtypes)(*values))
        finally:
            for s in strings:
                m.SysFreeString(s)
        if hr == S_OK:
            return
        if hr == E_UNEXPECTED:
            raise TooLate(f"{what}: options are set before the control's first SendMail, GetMail or SetMessNum",
                          hr)
        refusal = self._refusal(options)
        if hr & 0xFFFF0000 == FACILITY_CONTROL:
            raise control_error(hr, refusal or f"{what} was refused")
        raise call_error(f"setting {what}", hr, detail=refusal or None)

    def _refusal(self, options):
        s = native.BSTR()
        hr = native.method(options, _GET_REFUSAL, native.HRESULT, _P(native.BSTR))(ctypes.byref(s))
        return self._text.decode(self._module.take(s)) if hr == S_OK else ""

    # ---- outcomes ----

    def send_outcome(self):
        """How the last SendMail went (a SendOutcome)."""
        m = self._module
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            state, scode, message, reply = _int32(), _int32(), native.BSTR(), native.BSTR()
            hr = native.method(outcomes, 3, native.HRESULT, _P(_int32), _P(_int32), _P(native.BSTR), _P(native.BSTR))(
                ctypes.byref(state), ctypes.byref(scode), ctypes.byref(message), ctypes.byref(reply))
            if hr != S_OK:
                raise call_error("GetSendOutcome", hr)
            return SendOutcome(_state(SEND_STATES, state.value), self._text.decode(m.take(message)),
                               unsigned(scode.value), self._text.decode(m.take(reply)))
        finally:
            native.release(outcomes)

    def retrieval_outcome(self):
        """How the last GetMail went (a RetrievalOutcome)."""
        m = self._module
        outcomes = native.query(self._live(), native.IID_OUTCOMES)
        try:
            state, scode, message, downloaded = _int32(), _int32(), native.BSTR(), _int32()
            hr = native.method(outcomes, 4, native.HRESULT, _P(_int32), _P(_int32), _P(native.BSTR), _P(_int32))(
                ctypes.byref(state), ctypes.byref(scode), ctypes.byref(message), ctypes.byref(downloaded))
            if hr != S_OK:
                raise call_error("GetRetrievalOutcome", hr)
            text = self._text.decode(m.take(message))
            lists = [self._entries(outcomes, which) for which in (LIST_DELETED, LIST_UNCONFIRMED, LIST_KEPT)]
            return RetrievalOutcome(_state(RETRIEVAL_STATES, state.value), downloaded.value,
                                    tuple(number for number, _ in lists[0]), tuple(number for number, _ in lists[1]),
                                    tuple(Kept(number, reason) for number, reason in lists[2]), text,
                                    unsigned(scode.value))
        finally:
            native.release(outcomes)

    def _entries(self, outcomes, which):
        count = _uint32()
        hr = native.method(outcomes, 5, native.HRESULT, _int32, _P(_uint32))(which, ctypes.byref(count))
        if hr != S_OK:
            raise call_error("GetRetrievalCount", hr)
        entry = native.method(outcomes, 6, native.HRESULT, _int32, _uint32, _P(_int32), _P(native.BSTR))
        entries = []
        for index in range(count.value):
            number, reason = _int32(), native.BSTR()
            hr = entry(which, index, ctypes.byref(number), ctypes.byref(reason))
            if hr != S_OK:
                raise call_error("GetRetrievalEntry", hr)
            entries.append((number.value, self._text.decode(self._module.take(reason))))
        return entries

    def wait_for_send(self, timeout=60.0):
        """Runs this thread's events until the last SendMail has ended, then returns its outcome
        (at once when none is under way, or the send failed at once, as after a warning about a
        missing address). Ended means its outcome has settled and its conversation is over (the
        QUIT that follows the message included), so that the next SendMail may follow at once.
        TimeoutError when it has not ended within `timeout` seconds; the send goes on all the
        same."""
        deadline = time.monotonic() + timeout
        while True:
            outcome = self.send_outcome()
            # A conversation under way keeps FlgBusy true until it is over; a send refused at
            # once started none (and may leave FlgBusy true for good).
            if outcome.settled and not (self._conversation and self.FlgBusy):
                self.__dict__["_conversation"] = False
                return outcome
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the send has not ended within {timeout} s")
            self._module.process_pending_events(min(left, 0.5) * 1000)

    def process_pending_events(self, milliseconds=0):
        """Runs this thread's pending events, first waiting at most this long for one."""
        self._module.process_pending_events(milliseconds)

    # ---- the object's life ----

    def close(self):
        """Releases the control; the object is unusable afterwards. On another thread than the
        control's own, the control is handed to its thread, which destroys it."""
        pointer = self.__dict__.get("_pointer")
        if pointer:
            self.__dict__["_pointer"] = None
            self.__dict__["_release"](pointer)

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _live(self):
        if not self._pointer:
            raise ValueError("the control was closed")
        return self._pointer

    # ---- members by name ----

    @property
    def raw(self):
        """The same members, with text as bytes both ways: ctl.raw.recMessage is the bytes the
        server sent."""
        return _Raw(self)

    def _id(self, name):
        if name not in self._ids:
            m = self._module
            s = m.string(name.encode("utf-8"))
            try:
                names = (native.BSTR * 1)(s)
                dispid = _int32()
                get_ids = native.method(self._live(), 5, native.HRESULT, _P(native.GUID), _P(native.BSTR), _uint32,
                                        _uint32, _P(_int32))
                hr = get_ids(ctypes.byref(native.GUID.parse(native.IID_NULL)), names, 1, 0, ctypes.byref(dispid))
            finally:
                m.SysFreeString(s)
            if unsigned(hr) == DISP_E_UNKNOWNNAME:
                raise AttributeError(f"{self._progid} has no member {name!r}")
            if hr != S_OK:
                raise call_error(f"GetIDsOfNames({name!r})", hr)
            self._ids[name] = dispid.value
        return self._ids[name]

    def _invoke(self, what, dispid, flags, args=(), put=False, decode=None):
        pointer = self._live()
        m = self._module
        count = len(args)
        argv = (native.VARIANT * max(count, 1))()
        result, info, arg_error = native.VARIANT(), native.EXCEPINFO(), _uint32(0xFFFFFFFF)
        named = _int32(DISPID_PROPERTYPUT)
        try:
            # DISPPARAMS holds the arguments last first.
            for i, value in enumerate(reversed(args)):
                argv[i] = m.variant(value, self._text, what)
            params = native.DISPPARAMS(argv, ctypes.pointer(named) if put else None, count, 1 if put else 0)
            invoke = native.method(pointer, 6, native.HRESULT, _int32, _P(native.GUID), _uint32, ctypes.c_uint16,
                                   _P(native.DISPPARAMS), _P(native.VARIANT), _P(native.EXCEPINFO), _P(_uint32))
            hr = invoke(dispid, ctypes.byref(native.GUID.parse(native.IID_NULL)), 0, flags, ctypes.byref(params),
                        ctypes.byref(result), ctypes.byref(info), ctypes.byref(arg_error))
            if unsigned(hr) == DISP_E_EXCEPTION:
                source = self._text.decode(m.take(info.bstrSource))
                description = self._text.decode(m.take(info.bstrDescription))
                m.SysFreeString(info.bstrHelpFile)
                raise control_error(info.scode, description, source, hresult=hr)
            if hr != S_OK:
                raise call_error(what, hr, None if arg_error.value == 0xFFFFFFFF else arg_error.value)
            return m.value(result, decode or self._text.decode)
        finally:
            for i in range(count):
                m.VariantClear(ctypes.byref(argv[i]))
            m.VariantClear(ctypes.byref(result))

    def _get(self, name, decode=None):
        dispid = self._id(name)
        try:
            return self._invoke(f"reading {name}", dispid, DISPATCH_PROPERTYGET, decode=decode)
        except Exception as e:
            if getattr(e, "hresult", None) != DISP_E_MEMBERNOTFOUND:
                raise
        # Not a property: a method, called when the caller calls it.
        def call(*args):
            result = self._invoke(f"{name}()", dispid, DISPATCH_METHOD, args, decode=decode)
            if dispid == DISPID_SENDMAIL:
                self.__dict__["_conversation"] = not self.send_outcome().settled
            return result
        return call

    def _put(self, name, value):
        self._invoke(f"setting {name}", self._id(name), DISPATCH_PROPERTYPUT, (value,), put=True)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._get(name)

    def __setattr__(self, name, value):
        self._put(name, value)


class _Raw:
    """A control's members with text as bytes (see Dispatch.raw)."""

    def __init__(self, control):
        object.__setattr__(self, "_control", control)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self._control._get(name, decode=bytes)

    def __setattr__(self, name, value):
        self._control._put(name, value)


def _state(states, number):
    return states[number] if 0 <= number < len(states) else f"unknown ({number})"
