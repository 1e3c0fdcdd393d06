"""Entry point: `python3 -m tools.phone_sim ...` from the repository, or this file run directly."""

import os
import sys

if __package__ in (None, ""):
    # Run as a plain script: make the repository root importable.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tools.phone_sim.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
