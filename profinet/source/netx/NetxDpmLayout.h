#pragma once
// The netX dual-port memory as the host sees it: one table of offsets shared
// by the serial-DPM layer, the toolkit, the chip simulator and the tests.
// Every multi-byte field is little-endian and read or written with memcpy.

#include <stdint.h>

#define NETX_DPM_SIZE 0x10000u

// Serial DPM frames.
#define NETX_SPI_MAX_FRAME 2048u
#define NETX_SPI_READ_HEADER 4u
#define NETX_SPI_WRITE_HEADER 3u
#define NETX_SPI_READ_FLAG 0x80u
#define NETX_SPI_STATUS_MASK 0x1Fu
#define NETX_SPI_STATUS_READY 0x11u

// System channel.
#define NETX_DPM_SYSINFO 0x0000u        // cookie "netX" or "BOOT"
#define NETX_DPM_SYSINFO_SIZE 48u
#define NETX_DPM_DPM_HANDSHAKE_MODE 0x0040u // 4: handshake block at 0x200 (interrupt mode)
#define NETX_DPM_CHANNEL_INFO 0x0058u   // + 16k: u16 communication class, +2 protocol class
#define NETX_DPM_CHANNEL_INFO_STRIDE 16u
#define NETX_DPM_SYS_CONTROL 0x00B8u   // u32 system command word (reset cookie)
#define NETX_DPM_SYS_STATUS 0x00C0u     // u32 netX COS word of the system channel
#define NETX_DPM_SYS_STATUS_SIZE 64u
#define NETX_DPM_SYS_SEND_MBX 0x0100u   // u16 count, then at +4 the packet
#define NETX_DPM_SYS_RECV_MBX 0x0180u
#define NETX_DPM_SYS_MBX_SIZE 0x7Cu
#define NETX_DPM_SYS_CHANNEL_SIZE 0x0200u
#define NETX_DPM_SYS_HANDSHAKE 0x0200u  // 8-bit cell: netX flags at +2, host at +3
#define NETX_DPM_SYS_NETX_FLAGS 0x0202u
#define NETX_DPM_SYS_HOST_FLAGS 0x0203u

// Communication channels.
#define NETX_DPM_CHANNEL_BASE 0x0300u
#define NETX_DPM_CHANNEL_SIZE 0x3D00u
#define NETX_DPM_CHANNEL_HANDSHAKE 0x0208u // + 4k: u16 netX flags, +2 u16 host flags
#define NETX_DPM_CH_CONTROL 0x0008u        // u32 host COS; +4 host watchdog
#define NETX_DPM_CH_CONTROL_SIZE 8u
#define NETX_DPM_CH_COMMON_STATUS 0x0010u  // u32 netX COS; +16 in mode, +18 out mode, +20 watchdog
#define NETX_DPM_CH_COMMON_STATUS_SIZE 64u
#define NETX_DPM_CH_EXT_STATUS 0x0050u
#define NETX_DPM_CH_EXT_STATUS_SIZE 0x1B0u
#define NETX_DPM_CH_SEND_MBX 0x0200u
#define NETX_DPM_CH_RECV_MBX 0x0840u
#define NETX_DPM_CH_MBX_SIZE 0x63Cu
#define NETX_DPM_CH_PD_OUT 0x1000u
#define NETX_DPM_CH_PD_IN 0x2680u
#define NETX_DPM_CH_PD_SIZE 0x1680u

#define NETX_DPM_CONFIG_WINDOW 0xFF00u
#define NETX_DPM_IRQ_BLOCK 0xFE00u

#define NETX_MBX_HEADER 4u

#define NETX_SYS_RESET_COOKIE 0x55AA55AAu

// System channel host flags: a restart, through the ROM loader with the
// boot-start bit.
#define NETX_HSF_SYS_RESET 0x01u
#define NETX_HSF_SYS_BOOTSTART 0x02u

// Handshake bits (host flags versus netX flags of the same number).
#define NETX_HSF_READY 0x0001u         // system channel, netX side
#define NETX_HSF_COS_HOST 0x0004u      // bit 2: host COS sent / acknowledged
#define NETX_HSF_COS_NETX 0x0008u      // bit 3: netX COS signalled / acknowledged
#define NETX_HSF_SEND_MBX 0x0010u      // bit 4
#define NETX_HSF_RECV_MBX 0x0020u      // bit 5
#define NETX_HSF_PD_OUT 0x0040u        // bit 6
#define NETX_HSF_PD_IN 0x0080u         // bit 7

// COS words.
#define NETX_COS_READY 0x0001u
#define NETX_COS_RUN 0x0002u
#define NETX_COS_BUS_ON 0x0004u
#define NETX_APP_COS_APPLICATION_READY 0x0001u
#define NETX_APP_COS_BUS_ON 0x0002u
#define NETX_APP_COS_BUS_ON_ENABLE 0x0004u
#define NETX_APP_COS_INITIALIZATION 0x0008u
#define NETX_APP_COS_INITIALIZATION_ENABLE 0x0010u

// Mailbox packets: 40-byte header of ten u32 fields, then the data.
#define NETX_PACKET_HEADER 40u
#define NETX_PACKET_MAX 1596u
#define NETX_PKT_DEST 0u
#define NETX_PKT_SRC 4u
#define NETX_PKT_DEST_ID 8u
#define NETX_PKT_SRC_ID 12u
#define NETX_PKT_LEN 16u
#define NETX_PKT_ID 20u
#define NETX_PKT_STATE 24u
#define NETX_PKT_CMD 28u
#define NETX_PKT_EXT 32u
#define NETX_PKT_ROUT 36u

static inline uint32_t netx_channel_base(uint32_t k)
{
    return NETX_DPM_CHANNEL_BASE + NETX_DPM_CHANNEL_SIZE * k;
}
