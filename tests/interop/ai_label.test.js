// A labelled GLB as the Khronos glTF validator reads it (tests/support/label_media labels it).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import validator from 'gltf-validator'

const here = dirname(fileURLToPath(import.meta.url))
const labeller = process.env.ZORVELLE_LABEL_MEDIA ?? resolve(here, '../../build/tests/label_media')

function chunk (type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32LE(data.length, 0)
  head.write(type, 4, 'latin1')
  return Buffer.concat([head, data])
}

function glb (doc, bin) {
  let text = JSON.stringify(doc)
  text += ' '.repeat((4 - (text.length % 4)) % 4)
  const chunks = [chunk('JSON', Buffer.from(text)), chunk('BIN\0', bin)]
  const body = Buffer.concat(chunks)
  const head = Buffer.alloc(12)
  head.write('glTF', 0, 'latin1')
  head.writeUInt32LE(2, 4)
  head.writeUInt32LE(12 + body.length, 8)
  return Buffer.concat([head, body])
}

test('gltf-validator finds no error in a labelled GLB and reads its packet', async () => {
  // One triangle, so the binary chunk after the rewritten JSON is really read.
  const positions = Buffer.alloc(36)
  ;[0, 0, 0, 1, 0, 0, 0, 1, 0].forEach((v, i) => positions.writeFloatLE(v, i * 4))
  const input = glb({
    asset: { version: '2.0', generator: 'interop' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteLength: 36 }],
    buffers: [{ byteLength: 36 }]
  }, positions)
  const labelled = execFileSync(labeller, ['Mesh & "One" <3>'], { input })
  assert.ok(labelled.length > input.length)

  const report = await validator.validateBytes(new Uint8Array(labelled))
  assert.equal(report.issues.numErrors, 0, JSON.stringify(report.issues.messages, null, 1))
  assert.ok(report.info.extensionsUsed.includes('KHR_xmp_json_ld'), JSON.stringify(report.info))

  const doc = JSON.parse(labelled.subarray(20, 20 + labelled.readUInt32LE(12)).toString())
  const packet = doc.extensions.KHR_xmp_json_ld.packets[doc.asset.extensions.KHR_xmp_json_ld.packet]
  assert.equal(packet['Iptc4xmpExt:AISystemUsed'], 'Mesh & "One" <3>')
  assert.equal(packet['xmp:CreatorTool'], 'Zorvelle Studio')
})
