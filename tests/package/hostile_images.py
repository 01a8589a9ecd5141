"""Hand-built tarnelis images that no encoder writes: any field widths, row
records written one by one. Small files that claim huge masks or make a
reader work hard, kept as regression cases for the cost of every reader."""

import struct


class ImageBuilder:
    """Writes a header, a symbol table and row records, field by field."""

    def __init__(self, symbol_bits, count_bits, line_count_bits, symbols, height, width):
        self.header = struct.pack(
            "<4sBBBBIII",
            b"trnl",  # signature
            1,  # version
            symbol_bits,
            count_bits,
            line_count_bits,
            len(symbols),
            height,
            width,
        )
        self.bits = (symbol_bits, count_bits, line_count_bits)
        self.value = 0  # the payload so far, as one integer, first field lowest
        self.length = 0  # its bits
        for symbol in symbols:
            self._put(symbol, 8)

    def _put(self, value, bits):
        self.value |= value << self.length
        self.length += bits
        return self

    def run_count(self, runs):
        return self._put(runs, self.bits[2])

    def plain_run(self, index, length):
        """A run of row 0: symbol index, length."""
        return self._put(index, self.bits[0])._put(length, self.bits[1])

    def changed_run(self, skip, index, length):
        """A changed run of a later row: skip, symbol index, length."""
        return self._put(skip, self.bits[1])._put(index, self.bits[0])._put(length, self.bits[1])

    def repeat(self, record, times):
        """Appends `times` copies of the bits written by `record(self)`."""
        start_value, start_length = self.value, self.length
        record(self)
        piece = self.value >> start_length
        bits = self.length - start_length
        self.value, self.length = start_value, start_length
        # Doubling keeps building a long payload out of one record cheap.
        block, block_bits, left = piece, bits, times
        while left:
            if left & 1:
                self._put(block, block_bits)
            block |= block << block_bits
            block_bits *= 2
            left >>= 1
        return self

    def bytes(self):
        words = (self.length + 63) // 64
        return self.header + self.value.to_bytes(8 * words, "little")


def alternating_row_then_single_changes(height, width):
    """Row 0 of one-pixel runs of 0 and 1 alternating; each later row sets
    column 0 to the value it did not have: one changed run of one pixel."""
    image = ImageBuilder(1, 1, width.bit_length(), [0, 1], height, width)
    image.run_count(width)
    image.repeat(lambda i: i.plain_run(0, 1).plain_run(1, 1), width // 2)
    if width % 2:
        image.plain_run(0, 1)
    image.repeat(lambda i: i.run_count(1).changed_run(0, 1, 1).run_count(1).changed_run(0, 0, 1), (height - 1) // 2)
    if (height - 1) % 2:
        image.run_count(1).changed_run(0, 1, 1)
    return image.bytes()


def flipping_rows(height, width):
    """Every row one run of the whole width, 0 and 1 in turn: horizontal
    stripes one row high, one changed run per row."""
    image = ImageBuilder(1, width.bit_length(), 1, [0, 1], height, width)
    image.run_count(1).plain_run(0, width)
    image.repeat(
        lambda i: i.run_count(1).changed_run(0, 1, width).run_count(1).changed_run(0, 0, width), (height - 1) // 2
    )
    if (height - 1) % 2:
        image.run_count(1).changed_run(0, 1, width)
    return image.bytes()
