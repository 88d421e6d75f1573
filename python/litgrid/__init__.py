"""litgrid: blocks of lit cells in 2-D masks, over the toolkit's labelling core.

The compiled functions live in the extension litgrid._litgrid; the package
holds them under their own names (litgrid.blocks, litgrid.labels,
litgrid.read where the toolkit reads pictures) beside its Python modules.
"""
from . import _litgrid
from ._litgrid import *  # noqa: F401,F403  every function of the extension
from ._litgrid import __version__  # noqa: F401

__all__ = [name for name in dir(_litgrid) if not name.startswith("_")]
