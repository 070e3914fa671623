"""Pure-Python companions of the extension module `kovra`.

Installed beside it by `pip install .`:

- `kovra_tools.providers`: ready-made consolidation providers and embedders.
- `kovra_tools.inspect`: the `kovra-inspect` command, a read-only look inside a store.
- `kovra_tools.mcp`: the `kovra-mcp` command, a store as memory for agents over the Model Context Protocol.
"""
