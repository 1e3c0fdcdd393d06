"""Phone simulator: a test peer that plays the Ostrane phone app against a running engine.

    from tools.phone_sim import Admin, Phone, Startup
    startup = Startup.load(line)
    phone = Phone.from_startup(startup, name="Pixel")
    phone.pair(Admin.from_startup(startup).ticket()["ticket"])
    phone.send("/tmp/a.bin")
"""

from .catalog import Catalog, valid_name
from .drive import DriveFolder, DriveSession, Faults
from .phone import Phone, TaskList, file_digest, plan_chunks
from .transport import Admin, Channel, PhoneError, Response, Startup, cert_pin

__all__ = [
    "Admin",
    "Catalog",
    "Channel",
    "DriveFolder",
    "DriveSession",
    "Faults",
    "Phone",
    "PhoneError",
    "Response",
    "Startup",
    "TaskList",
    "cert_pin",
    "file_digest",
    "plan_chunks",
    "valid_name",
]
