# Stand-in secondary bootloader, installed at 0x4c000 through the hardware autoloader. The card
# model stores these bytes like any other but never executes them: it takes the loader's frames
# itself and starts every loaded tile at the image's entry code once loading ends. The words
# only give the file the shape the driver expects of a bootloader.
    .section .text, "ax"
bootloader_entry:
    svc 0x40
    brz $m15, 0x4c004
