"""Kelno from Python: a client of the Kelno message bus on the wire of the C++ client.

:class:`Client` is the blocking client; :mod:`kelno.aio` has the asyncio one.
Both speak to the node daemon ``kelnod`` on the same machine, as
``kelnom::Client`` does, and nothing on the bus can tell them apart from it.
"""

from .client import Client
from .frames import ProtocolError
from .message import Message, SendHandle

__all__ = ["Client", "Message", "ProtocolError", "SendHandle"]
__version__ = "0.1.0"
