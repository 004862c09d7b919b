"""zor from Python: call and serve interfaces over the zor message protocol.

    import zor
    with zor.Client("unix:/tmp/zor.sock") as c:
        print(c.call("calc.add", "a=2,b=3;"))     # sum=5;

Standard library only. See README.md beside this package.
"""

import logging as _logging

from . import codes, meta, text, wire
from ._calls import Reply, split_name
from .address import Address, default_socket_path, parse_address
from .aio import AsyncClient
from .client import Client
from .codes import describe, result_name, result_text
from .errors import (AddressError, TextError, ZorConnectionError, ZorError, ZorProtocolError,
                     ZorTimeout)
from .meta import InterfaceInfo, MethodInfo
from .reconnect import Reconnect
from .server import NO_REPLY, Interface, Method, Server
from .text import format_text, parse

__all__ = [
    "Address", "AddressError", "AsyncClient", "Client", "Interface", "InterfaceInfo", "Method",
    "MethodInfo", "NO_REPLY", "Reconnect", "Reply", "Server", "TextError", "ZorConnectionError", "ZorError",
    "ZorProtocolError", "ZorTimeout", "codes", "default_socket_path", "describe",
    "format_text", "meta", "parse", "parse_address", "result_name", "result_text",
    "split_name", "text", "wire",
]

__version__ = "1.0.0"

# A library logs nothing unless the program asks for it.
_logging.getLogger("zor").addHandler(_logging.NullHandler())
