"""Writer and reader of model graph files, for tests.

    from modelfile import Graph, FileOptions, read
"""
from . import constants
from .encoding import DType, FormatError
from .reader import Model, read, read_file
from .writer import (FileOptions, Graph, Locators, NewLocator, TableEntry, Tensor,
                     TensorInline, TensorTableEntry, Var)

__all__ = [
    "constants", "DType", "FormatError", "Model", "read", "read_file", "FileOptions",
    "Graph", "Locators", "NewLocator", "TableEntry", "Tensor", "TensorInline",
    "TensorTableEntry", "Var",
]
