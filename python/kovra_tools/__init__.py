"""Pure-Python companions of the kovra extension module.

kovra_tools.providers: a consolidation provider and an embedder for servers
that speak the OpenAI HTTP API.
"""
