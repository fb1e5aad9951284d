"""The interoperability rows (interop_rows.py) against the grpc-go health
server."""
import pytest

from interop_rows import ARGNAMES, certs, check, params  # noqa: F401


@pytest.mark.parametrize(ARGNAMES, params("grpc-go"))
def test_grpc_go(listen, server_settings, args, expected, status, certs,
                 short_dir):
    check("grpc-go", listen, server_settings, args, expected, status, certs,
          short_dir)
