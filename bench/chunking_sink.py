"""An SMTP sink that lists PIPELINING and CHUNKING: it answers every command in the order it came,
takes the message by DATA (up to the line ".") or by BDAT (the length the command names), and
keeps nothing. For round trips per message through the delaying relay, where the server's own
speed does not matter.
    chunking_sink.py PORT"""
import asyncio
import sys

EHLO = b"250-chunking-sink\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-8BITMIME\r\n250 ENHANCEDSTATUSCODES\r\n"


async def serve(reader, writer):
    writer.write(b"220 chunking-sink ESMTP\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode(errors="replace").strip().split()
        verb = words[0].upper() if words else ""
        if verb == "EHLO":
            writer.write(EHLO)
        elif verb == "HELO":
            writer.write(b"250 chunking-sink\r\n")
        elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
            writer.write(b"250 2.0.0 Ok\r\n")
        elif verb == "DATA":
            writer.write(b"354 End data with <CR><LF>.<CR><LF>\r\n")
            while (await reader.readline()) not in (b".\r\n", b""):
                pass
            writer.write(b"250 2.0.0 Ok: queued\r\n")
        elif verb == "BDAT" and len(words) >= 2 and words[1].isdigit():
            await reader.readexactly(int(words[1]))
            writer.write(b"250 2.0.0 Ok: queued\r\n")
        elif verb == "QUIT":
            writer.write(b"221 2.0.0 Bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"500 5.5.2 unknown command\r\n")
        # A pipelined batch is answered in one write, as it came.
        if not reader._buffer:  # noqa: SLF001 (asyncio has no public "is more buffered")
            await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
