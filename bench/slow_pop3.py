"""A slow POP3 server: answers every command 300 ms late.  slow_pop3.py PORT MESSAGES"""
import asyncio
import sys

DELAY = 0.3
MESSAGE = b"Subject: slow\r\nFrom: slow@example.org\r\n\r\n" + b"a line of the slow message\r\n" * 40


async def serve(reader, writer):
    await asyncio.sleep(DELAY)
    writer.write(b"+OK slow server ready\r\n")
    await writer.drain()
    while True:
        line = await reader.readline()
        if not line:
            break
        command = line.decode(errors="replace").strip().upper()
        await asyncio.sleep(DELAY)
        if command.startswith("STAT"):
            writer.write(b"+OK %d %d\r\n" % (COUNT, COUNT * len(MESSAGE)))
        elif command.startswith("TOP"):
            writer.write(b"+OK\r\n" + MESSAGE + b".\r\n")
        elif command.startswith("QUIT"):
            writer.write(b"+OK bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"+OK\r\n")
        await writer.drain()
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]))
    async with server:
        await server.serve_forever()


COUNT = int(sys.argv[2])
asyncio.run(main())
