# python3-serial's example RFC 2217 server (/usr/share/doc/python3-serial/examples), run as it
# ships but for two things a test needs: it listens on loopback only, and a pseudo-terminal's
# missing modem lines (DTR, RTS, CTS ...) are no error.
#   /usr/bin/python3 rfc2217_example_server.py -p PORT DEVICE
import errno
import runpy
import socket
import sys

import serial.serialposix as serialposix

EXAMPLE = '/usr/share/doc/python3-serial/examples/rfc2217_server.py'

_bind = socket.socket.bind
socket.socket.bind = lambda self, address: _bind(self, ('127.0.0.1', address[1]))


def without_modem_lines(method, instead=None):
    def call(*args):
        try:
            return method(*args)
        except OSError as e:
            if e.errno in (errno.ENOTTY, errno.EINVAL):
                return instead
            raise
    return call


serialposix.Serial._update_dtr_state = without_modem_lines(serialposix.Serial._update_dtr_state)
serialposix.Serial._update_rts_state = without_modem_lines(serialposix.Serial._update_rts_state)
for line in ('cts', 'dsr', 'ri', 'cd'):
    setattr(serialposix.Serial, line,
            property(without_modem_lines(getattr(serialposix.Serial, line).fget, False)))

sys.argv = [EXAMPLE] + sys.argv[1:]
runpy.run_path(EXAMPLE, run_name='__main__')
