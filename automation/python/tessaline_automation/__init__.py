"""Tessaline's automation module from Python, through ctypes alone.

    ctl = Dispatch("Tessaline.Qorvane", smtp_security="starttls", smtp_server="smtp.example.com")
    ctl.LocalEmailAddress = "alice@example.com"
    ...
    ctl.SendMail()
    ctl.wait_for_send(60).raise_if_failed()

Dispatch finds the module by its ProgID in the per-user registry file (register it once with
`python3 -m tessaline_automation register`), creates the control through the module's class
factory and returns an object whose attributes and methods go through IDispatch::GetIDsOfNames
and Invoke. Text is UTF-8 on the control's side. A failure raises a subclass of AutomationError
named for what went wrong, with the control's own message. The control belongs to the thread
that created it.
"""

from .dispatch import Dispatch
from .errors import (DISP_E_BADPARAMCOUNT, DISP_E_EXCEPTION, DISP_E_MEMBERNOTFOUND, DISP_E_OVERFLOW,
                     DISP_E_TYPEMISMATCH, DISP_E_UNKNOWNNAME, E_INVALIDARG, E_NOTIMPL, E_UNEXPECTED, RPC_E_WRONG_THREAD,
                     S_FALSE, S_OK, AuthenticationRefused, AuthenticationUnavailable, AutomationError, BadArgument,
                     Busy, CallbackFailed, ConnectionFailed, HResult, LimitExceeded, NotRegistered, OutOfRange,
                     ProtocolError, ServerRefused, TimedOut, TlsFailed, TlsUnavailable, TooLate, WrongThread)
from ._native import Module
from .outcomes import CheckOutcome, Delivery, Kept, RetrievalOutcome, SendOutcome, ServerCheck, Skipped, TooLarge
from .view import Attachment, Mailbox, MessageView
from .registry import PROGID, installed_module, lookup, register, registry_path, unregister

__version__ = "0.1.0"

__all__ = [
    "Dispatch", "Module", "process_pending_events", "register", "unregister", "lookup", "registry_path",
    "installed_module", "PROGID", "SendOutcome", "RetrievalOutcome", "Kept", "Skipped", "Delivery", "TooLarge",
    "CheckOutcome", "ServerCheck",
    "MessageView", "Mailbox", "Attachment",
    "HResult", "AutomationError", "BadArgument", "OutOfRange", "ConnectionFailed", "TimedOut", "ServerRefused",
    "AuthenticationRefused", "AuthenticationUnavailable", "Busy", "WrongThread", "CallbackFailed", "ProtocolError",
    "LimitExceeded", "TlsFailed", "TlsUnavailable", "TooLate", "NotRegistered",
    "S_OK", "S_FALSE", "E_NOTIMPL", "E_INVALIDARG", "E_UNEXPECTED", "DISP_E_MEMBERNOTFOUND", "DISP_E_TYPEMISMATCH",
    "DISP_E_UNKNOWNNAME", "DISP_E_EXCEPTION", "DISP_E_OVERFLOW", "DISP_E_BADPARAMCOUNT", "RPC_E_WRONG_THREAD",
]


def process_pending_events(milliseconds=0, progid=PROGID):
    """Runs the calling thread's events, first waiting at most this long for one. This thread's
    controls released on other threads are destroyed here."""
    Module.get(lookup(progid)[1]).process_pending_events(milliseconds)
