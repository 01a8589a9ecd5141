"""``python -m pytarnelis``: the command-line tool ``tarnelis``."""

from pytarnelis.cli import main

raise SystemExit(main())
