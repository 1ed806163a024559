"""The package's exceptions: AutomationError, and a class of its own for each kind of failure.

The class is chosen by the control's scode (0x800A0000 plus its error number, as the C header
tessaline/automation.h lists them) or, for the refusals of the automation layer itself, by the
HRESULT. str(e) is the control's own message wherever the control gave one; the codes are
HResult numbers, which show themselves in hex with their names.
"""

import re

# Results, as unsigned 32-bit numbers (ctypes gives them as negative int32).
S_OK = 0
S_FALSE = 1
E_UNEXPECTED = 0x8000FFFF
E_NOTIMPL = 0x80004001
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_ABORT = 0x80004004
E_FAIL = 0x80004005
E_ACCESSDENIED = 0x80070005
E_HANDLE = 0x80070006
E_OUTOFMEMORY = 0x8007000E
E_INVALIDARG = 0x80070057
CLASS_E_NOAGGREGATION = 0x80040110
CLASS_E_CLASSNOTAVAILABLE = 0x80040111
REGDB_E_CLASSNOTREG = 0x80040154
CONNECT_E_NOCONNECTION = 0x80040200
SELFREG_E_CLASS = 0x80040201
CONNECT_E_CANNOTCONNECT = 0x80040202
DISP_E_UNKNOWNINTERFACE = 0x80020001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_PARAMNOTFOUND = 0x80020004
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_NONAMEDARGS = 0x80020007
DISP_E_BADVARTYPE = 0x80020008
DISP_E_EXCEPTION = 0x80020009
DISP_E_OVERFLOW = 0x8002000A
DISP_E_BADINDEX = 0x8002000B
DISP_E_BADPARAMCOUNT = 0x8002000E
RPC_E_WRONG_THREAD = 0x8001010E

# The control's own errors (tessaline::Errc), in the automation run-time's facility.
FACILITY_CONTROL = 0x800A0000
TESSALINE_E_INVALIDARGUMENT = 0x800A0005
TESSALINE_E_OVERFLOW = 0x800A0006
TESSALINE_E_OUTOFRANGE = 0x800A0009
TESSALINE_E_RESOLVEFAILED = 0x800A0064
TESSALINE_E_CONNECTFAILED = 0x800A0065
TESSALINE_E_CONNECTIONLOST = 0x800A0066
TESSALINE_E_TIMEDOUT = 0x800A0067
TESSALINE_E_SERVERCLOSED = 0x800A0068
TESSALINE_E_SERVERREFUSED = 0x800A0069
TESSALINE_E_BUSY = 0x800A006A
TESSALINE_E_CALLBACKFAILED = 0x800A006C
TESSALINE_E_PROTOCOLERROR = 0x800A006D
TESSALINE_E_LIMITEXCEEDED = 0x800A006E
TESSALINE_E_TOOSLOW = 0x800A006F
TESSALINE_E_DEADLINEPASSED = 0x800A0070
TESSALINE_E_TLSFAILED = 0x800A0071
TESSALINE_E_TLSUNAVAILABLE = 0x800A0072
TESSALINE_E_AUTHUNAVAILABLE = 0x800A0073
TESSALINE_E_SERVERBUSY = 0x800A0074

# Every result above by its number, for printing.
_NAMES = {value: name for name, value in globals().items() if re.fullmatch(r"S_OK|S_FALSE|([A-Z]+_)?E_[A-Z_]+", name)}


def unsigned(hr):
    return hr & 0xFFFFFFFF


class HResult(int):
    """A result or an scode: the number itself (it equals the constants it is compared with, and
    computes as an int), shown as a Windows programmer reads it: in hex with its name,
    "0x80070057 (E_INVALIDARG)", "0x800A0065 (TESSALINE_E_CONNECTFAILED)"; an unnamed error of
    the control's facility with its number, "0x800A00C8 (control error 200)"; any other code in
    hex alone. ctypes' negative int32 becomes the unsigned number."""

    __slots__ = ()

    def __new__(cls, value):
        return super().__new__(cls, unsigned(int(value)))

    @property
    def name(self):
        """The constant's name ("E_INVALIDARG"), or None for a code without one."""
        return _NAMES.get(int(self))

    def __repr__(self):
        value = int(self)
        name = self.name
        if name is None and value & 0xFFFF0000 == FACILITY_CONTROL:
            name = f"control error {value - FACILITY_CONTROL}"
        return f"0x{value:08X}" + (f" ({name})" if name else "")

    __str__ = __repr__


class AutomationError(Exception):
    """A call that failed.

    hresult: the call's result. scode: the control's error (0x800A0000 plus its number) where the
    control reported one, else the hresult. source and description: the EXCEPINFO's, where the
    call went through IDispatch::Invoke and the control failed. str(e) is the control's message
    where there is one, else what was refused and why. hresult and scode are HResult numbers:
    repr(e) and a traceback show them in hex with their names beside the message."""

    def __init__(self, message, hresult, scode=None, source=None, description=None, arg_error=None):
        super().__init__(message)
        self.hresult = HResult(hresult)
        self.scode = HResult(scode) if scode is not None else self.hresult
        self.source, self.description, self.arg_error = source, description, arg_error
        # A traceback prints str(e), the control's own words, which programs compare; the codes
        # go on a note under it (Python 3.11 on), unless the words already give them.
        if hasattr(self, "add_note") and f"{self.hresult:08X}" not in str(message):
            self.add_note(self.codes)

    @property
    def codes(self):
        """The result, and the control's scode where it differs: "HRESULT 0x80020009
        (DISP_E_EXCEPTION), scode 0x800A0009 (TESSALINE_E_OUTOFRANGE)"."""
        if self.scode == self.hresult:
            return f"HRESULT {self.hresult}"
        return f"HRESULT {self.hresult}, scode {self.scode}"

    def __repr__(self):
        codes = f"hresult={self.hresult}" + (f", scode={self.scode}" if self.scode != self.hresult else "")
        return f"{type(self).__name__}({str(self)!r}, {codes})"

    @property
    def errc(self):
        """The control's error number (tessaline::Errc), or None for another kind of failure."""
        return self.scode - FACILITY_CONTROL if self.scode & 0xFFFF0000 == FACILITY_CONTROL else None


class BadArgument(AutomationError, ValueError):
    """A value or argument the control cannot use (Errc 5 and 6, and the refusals of a value of
    the wrong type, a number beyond 16 bits, text that is not 8-bit, a wrong argument count)."""


class OutOfRange(BadArgument, IndexError):
    """A message number outside the table (Errc 9)."""


class ConnectionFailed(AutomationError, ConnectionError):
    """The server's name did not resolve, the connection could not be made or broke, or the
    server closed it early (Errc 100, 101, 102, 104)."""


class TimedOut(AutomationError, TimeoutError):
    """No reply within the time-out, a reply slower than the low-speed limit, or a call past its
    deadline (Errc 103, 111, 112)."""


class ServerRefused(AutomationError):
    """The server answered a command negatively (Errc 105)."""


class AuthenticationRefused(ServerRefused):
    """The server refused the log-in: the POP3 user name or password, SMTP AUTH."""


class AuthenticationUnavailable(AutomationError):
    """The server offers no authentication the control can use, or it would go unencrypted
    (Errc 115)."""


class Busy(AutomationError):
    """The same conversation is already under way (Errc 106)."""


class WrongThread(AutomationError):
    """A call on a thread other than the control's own (RPC_E_WRONG_THREAD, Errc 107)."""


class CallbackFailed(AutomationError):
    """Host code that the control called failed (Errc 108)."""


class ProtocolError(AutomationError):
    """The server sent what the protocol does not allow at that point (Errc 109)."""


class LimitExceeded(ProtocolError):
    """The server sent more than a limit allows (Errc 110)."""


class TlsFailed(AutomationError):
    """The secure connection or the server's certificate failed (Errc 113)."""


class TlsUnavailable(TlsFailed):
    """The server does not offer, or refuses, STARTTLS or STLS (Errc 114)."""


class TooLate(AutomationError):
    """An option set after the control's first SendMail, GetMail or SetMessNum."""


class NotRegistered(AutomationError, LookupError):
    """No usable module is registered for the ProgID; the message says how to register one."""

    def __init__(self, message):
        super().__init__(message, REGDB_E_CLASSNOTREG)


_BY_ERRC = {
    5: BadArgument, 6: BadArgument, 9: OutOfRange,
    100: ConnectionFailed, 101: ConnectionFailed, 102: ConnectionFailed, 103: TimedOut, 104: ConnectionFailed,
    105: ServerRefused, 106: Busy, 107: WrongThread, 108: CallbackFailed, 109: ProtocolError, 110: LimitExceeded,
    111: TimedOut, 112: TimedOut, 113: TlsFailed, 114: TlsUnavailable, 115: AuthenticationUnavailable,
}

# The automation layer's own refusals, and what they mean to the caller.
_BY_HRESULT = {
    E_INVALIDARG: (BadArgument, "the value was refused"),
    DISP_E_TYPEMISMATCH: (BadArgument, "the value has no form of the member's type"),
    DISP_E_OVERFLOW: (BadArgument, "the number lies beyond the 16-bit range"),
    DISP_E_BADVARTYPE: (BadArgument, "the value is of a type the control does not take"),
    DISP_E_BADPARAMCOUNT: (BadArgument, "the wrong number of arguments"),
    DISP_E_PARAMNOTFOUND: (BadArgument, "an argument the member does not have"),
    DISP_E_NONAMEDARGS: (BadArgument, "the member takes no named arguments"),
    DISP_E_BADINDEX: (BadArgument, "the index lies beyond the end"),
    RPC_E_WRONG_THREAD: (WrongThread, "the control belongs to the thread that created it, and this is another"),
    E_OUTOFMEMORY: (AutomationError, "out of memory"),
    E_UNEXPECTED: (AutomationError, "the call is not possible now"),
}

# A server's refusal of the log-in, in the control's message ("... refused the password: -ERR",
# "... refused AUTH PLAIN: 535 ...") or the server's reply.
_LOGIN_REFUSED = re.compile(r"\brefused (the user name|the password|AUTH)\b|\[AUTH\]")
_SMTP_AUTH_REPLY = re.compile(r"^53[045]\b")


def _class_of(scode, message, server_reply=""):
    errc = scode - FACILITY_CONTROL if scode & 0xFFFF0000 == FACILITY_CONTROL else None
    cls = _BY_ERRC.get(errc, AutomationError)
    if cls is ServerRefused and (_LOGIN_REFUSED.search(message or "") or _SMTP_AUTH_REPLY.match(server_reply or "")):
        cls = AuthenticationRefused
    return cls


def control_error(scode, message, source=None, hresult=None, server_reply=""):
    """The exception for one of the control's failures: its scode and its own message."""
    scode = unsigned(scode)
    cls = _class_of(scode, message, server_reply)
    return cls(message, scode if hresult is None else hresult, scode, source, message)


def call_error(what, hresult, arg_error=None, detail=None):
    """The exception for a failed call that the control gave no message of its own for: what was
    called, the result in hex with its name, and why it failed (detail, or what the result
    means): "setting routes failed with 0x80070057 (E_INVALIDARG): ..."."""
    hresult = HResult(hresult)
    cls, meaning = _BY_HRESULT.get(hresult, (None, None))
    if cls is None:
        cls = _class_of(hresult, detail or "")
    meaning = detail or meaning
    text = f"{what} failed with {hresult}" + (f": {meaning}" if meaning else "")
    return cls(text, hresult, arg_error=arg_error)
