// sample.cpp - the status screen of a transfer in progress with made-up values: for the layout
// tests, the statusdemo tool and the customiser's preview, which must all show the same picture.
#include "display/display.h"

#include <cstdio>
#include <cstring>

void show_sample_status() {
    TransferStatus& ts = transfer_status;
    ts.title = "ZMODEM RECEIVE";
    std::snprintf(ts.file_name, sizeof ts.file_name, "%s", "WUFDEMO.ZIP");
    ts.file_length = 10000;
    ts.file_bytes = 2500;
    ts.file_number = 2;
    ts.file_count = 3;
    ts.batch_bytes = 30000;
    ts.done_bytes = 10000;
    ts.skipped_files = 1;
    ts.throughput = 960;
    ts.retries = 4;
    ts.packet_length = 1024;
    ts.subpacket_length = 256;
    ts.data_mode = MODE_BINARY;
    ts.state = STATE_DATA;
    ts.correcting = 0;
    ts.wait_mark = WAIT_REMOTE;
    ts.port_speed = 9600;
    ts.link_speed = 9600;
    std::snprintf(ts.status_lines[0], sizeof ts.status_lines[0], "%s",
                  "COM2 9600   C/D ENABLED   Handshake Off");
    std::snprintf(ts.status_lines[1], sizeof ts.status_lines[1], "%s",
                  "Command line = 'port 2 rz -y '");
    show_status(STATUS_NEW_COMMAND);
}
