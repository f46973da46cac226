export default function createFFmpegCore() {}
