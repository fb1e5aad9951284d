"""The interoperability rows (interop_rows.py) against the grpc-js health
server."""
import pytest

from interop_rows import ARGNAMES, certs, check, params  # noqa: F401


@pytest.mark.parametrize(ARGNAMES, params("grpc-js"))
def test_grpc_js(listen, server_settings, args, expected, status, certs,
                 short_dir):
    check("grpc-js", listen, server_settings, args, expected, status, certs,
          short_dir)
