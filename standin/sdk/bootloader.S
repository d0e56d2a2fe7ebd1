# Stand-in secondary bootloader, installed at 0x4c000 through the hardware autoloader. The card
# model serves the loader protocol natively when a tile reaches the service word; the spin after
# it only keeps a tile that returns from the service from running into the tile image.
    .section .text, "ax"
bootloader_entry:
    svc 0x40
    brz $m15, 0x4c004
